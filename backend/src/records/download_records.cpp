/*
 * Writes the download state as pretty JSON and reads it back, with keys and field order taken from
 * the record tables. One writer builds the whole text from a DownloadState; the other hands it to
 * a sink in pieces and takes queue items already rendered by append_saved_item. Both must give the
 * same layout, so the nesting depths used here have to agree with the record writer's.
 */
#include "records/download_records.h"

#include "records/record_tables.h"

namespace vorlen {

DownloadState default_download_state() { return DownloadState{}; }

namespace {

// Items of a saved list stand at nesting 2: the file's object, then the list.
constexpr int kItemDepth = 2;
constexpr std::size_t kPiece = std::size_t{1} << 20;

}  // namespace

std::string write_download_state(const DownloadState& state) {
  std::string out;
  records::append_pretty(out, state);
  return out;
}

void write_download_state(const DownloadState& rest, std::span<const std::string_view> queue,
                          std::span<const std::string_view> completed_paths,
                          const std::function<bool(std::string_view)>& sink) {
  std::string out;
  out.reserve(kPiece + 4096);
  bool open = true;
  // Once the sink returns false, `open` stays false: the sink is not called again and the loop
  // over the fields ends. `out` is cleared after each handover, so the sink must use its view
  // before it returns.
  auto flush = [&](bool whole) {
    if (open && (whole || out.size() >= kPiece)) {
      open = sink(out);
      out.clear();
    }
    return open;
  };
  const auto& fields = records::RecordTable<DownloadState>::fields;
  out += '{';
  for (std::size_t i = 0; i < fields.size() && flush(false); ++i) {
    out += i == 0 ? "\n" : ",\n";
    records::append_indent(out, 1);
    records::append_json_string(out, fields[i].key);
    out += ": ";
    if (fields[i].key == "queue") {
      records::append_list(out, queue, 1, [&](std::string& o, std::string_view item, int) {
        // Goes in unescaped: each item must already be JSON text, indented for its place in the
        // list.
        o += item;
        flush(false);
      });
    } else if (fields[i].key == "completed_paths") {
      records::append_list(out, completed_paths, 1,
                           [&](std::string& o, std::string_view path, int) {
                             records::append_json_string(o, path);
                             flush(false);
                           });
    } else {
      fields[i].append_pretty(out, &rest, 1);
    }
  }
  out += "\n}";
  // Hands over what is left, however short, unless the sink has already stopped the writing.
  flush(true);
}

void append_saved_item(std::string& out, const DownloadItem& item) {
  // The text between the values is the same for every item: made once.
  const auto& fields = records::RecordTable<DownloadItem>::fields;
  static_assert(!records::RecordTable<DownloadItem>::fields.empty());
  // Holds one text before each field plus the closing one, so it has fields.size() + 1 entries;
  // between[i] precedes field i and back() ends the object.
  static const std::vector<std::string> between = [&] {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      std::string& text = texts.emplace_back(i == 0 ? "{\n" : ",\n");
      records::append_indent(text, kItemDepth + 1);
      records::append_json_string(text, fields[i].key);
      text += ": ";
    }
    std::string& end = texts.emplace_back("\n");
    records::append_indent(end, kItemDepth);
    end += '}';
    return texts;
  }();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += between[i];
    fields[i].append_pretty(out, &item, kItemDepth + 1);
  }
  out += between.back();
}

tl::expected<DownloadState, std::string> parse_download_state(std::string_view text) {
  return records::read_text<DownloadState>(text);
}

nlohmann::ordered_json write_download_item(const DownloadItem& item) {
  return records::to_ordered(item);
}

tl::expected<DownloadItem, std::string> read_download_item(std::string_view text) {
  return records::read_text<DownloadItem>(text);
}

}  // namespace vorlen
