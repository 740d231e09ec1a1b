#pragma once
// One row of the command table: the command's name, the keys of its page
// arguments and its handler. The row reads the arguments in the order of the
// keys, each as the type of the handler's parameter (see ArgumentReader); the
// first that fails answers the call with its message.
//
// A handler answers in one of two ways:
//   CommandResult pause_all(const CommandContext&);                  // at once
//   CommandResult set_download_path(const CommandContext&, const std::string& path);
//   void select_folder(const CommandContext&, Responder);            // later
// A handler that takes a Responder answers through it when it is ready, from
// any thread (for example from the folder picker's callback); a responder
// dropped without an answer answers with an error. Rows:
//   command("set_download_path", {"downloadPath"}, set_download_path)
//   command("pause_all", pause_all)
//   command("select_folder", select_folder)

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/responder.h"
#include "lib/command_args.h"
#include "state/command_context.h"

namespace vorlen {

struct CommandEntry {
  std::string_view name;
  std::vector<std::string_view> keys;  // the page arguments, in reading order
  // Reads the arguments, runs the handler and answers (now or later).
  std::function<void(const CommandContext&, const nlohmann::ordered_json& args, Responder)> run;
};

namespace command_detail {

template <class... Args, std::size_t... I>
Result<std::tuple<Args...>> read_all(const ArgumentSource& from,
                                     const std::array<const char*, sizeof...(Args)>& keys,
                                     std::index_sequence<I...>) {
  std::optional<Error> error;
  std::tuple<std::optional<Args>...> values;
  // Left to right, stopping at the first failure.
  (void)(... && [&] {
    auto value = ArgumentReader<Args>::read(from, keys[I]);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    std::get<I>(values) = std::move(*value);
    return true;
  }());
  if (error) return fail(std::move(*error));
  return std::tuple<Args...>(std::move(*std::get<I>(values))...);
}

template <class... Args>
Result<std::tuple<Args...>> read_all(const ArgumentSource& from,
                                     const std::array<const char*, sizeof...(Args)>& keys) {
  return read_all<Args...>(from, keys, std::index_sequence_for<Args...>{});
}

template <std::size_t N>
std::vector<std::string_view> key_list(const std::array<const char*, N>& keys) {
  return {keys.begin(), keys.end()};
}

// Reads the arguments as `Params` and hands them to `run` with the responder;
// the first argument that fails answers the call instead.
template <class... Params, class Run>
CommandEntry reading_entry(std::string_view name, std::array<const char*, sizeof...(Params)> keys,
                           Run run) {
  return {name, key_list(keys),
          [name, keys, run](const CommandContext& ctx, const nlohmann::ordered_json& args,
                            Responder respond) {
            auto values = read_all<std::remove_cvref_t<Params>...>({name, args}, keys);
            if (!values) {
              respond.answer(fail(std::move(values.error())));
              return;
            }
            std::apply(
                [&](auto&&... v) { run(ctx, std::move(respond), std::forward<decltype(v)>(v)...); },
                std::move(*values));
          }};
}

template <class... Params>
CommandEntry make_entry(std::string_view name, std::array<const char*, sizeof...(Params)> keys,
                        CommandResult (*handler)(const CommandContext&, Params...)) {
  return reading_entry<Params...>(
      name, keys, [handler](const CommandContext& ctx, Responder respond, auto&&... v) {
        respond.answer(handler(ctx, std::forward<decltype(v)>(v)...));
      });
}

template <class... Params>
CommandEntry make_entry(std::string_view name, std::array<const char*, sizeof...(Params)> keys,
                        void (*handler)(const CommandContext&, Responder, Params...)) {
  return reading_entry<Params...>(name, keys, handler);
}

}  // namespace command_detail

// A command whose handler takes arguments: one key per parameter, in order.
template <std::size_t N, class Handler>
[[nodiscard]] CommandEntry command(std::string_view name, const char* const (&keys)[N],
                                   Handler handler) {
  std::array<const char*, N> list{};
  for (std::size_t i = 0; i < N; ++i) list[i] = keys[i];
  return command_detail::make_entry(name, list, handler);
}

// A command without page arguments.
template <class Handler>
[[nodiscard]] CommandEntry command(std::string_view name, Handler handler) {
  return command_detail::make_entry(name, std::array<const char*, 0>{}, handler);
}

}  // namespace vorlen
