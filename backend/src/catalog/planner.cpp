#include "catalog/planner.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/hex.h"
#include "catalog/names.h"
#include "records/part_file.h"

namespace vorlen {
namespace {

// The studio folder of a file list whose studio has neither a site name nor an id.
constexpr std::string_view kUnknownStudio = "Unknown_Studio";

// Folder parts joined with "/". An empty part (a playlist with an empty
// title) is left out rather than joined, so a path
// never starts with "/": joined to the download folder it names the same
// place, and it can never be taken for an absolute path.
std::string join_folder(const std::string& parent, const std::string& child) {
  if (parent.empty()) return child;
  return parent + "/" + child;
}

// `name` with `suffix` ("_" and more) put before its extension (the text from
// its last "."), still within the name length limit and without a doubled "_".
std::string with_suffix(const std::string& name, std::string suffix) {
  const auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  if (suffix.size() + ext.size() > max_name_bytes) {
    stem = name;
    ext.clear();
  }
  stem = cut_utf8(stem, max_name_bytes - suffix.size() - ext.size());
  if (!stem.empty() && stem.back() == '_') suffix.erase(0, 1);
  return stem + suffix + ext;
}

// Item numbers by the hash of a name, in one flat table: a plan of many
// thousand files makes no node, no copy of a name, and one probe mostly one
// cache miss. The names stay in the plan's items; `same` compares one.
class NameIndex {
 public:
  void reserve(std::size_t n) { grow(n); }

  template <class Same>
  [[nodiscard]] bool contains(std::size_t hash, Same&& same) const {
    if (slots_.empty()) return false;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.item == 0) return false;
      if (slot.hash == hash && same(slot.item - 1)) return true;
    }
  }

  void insert(std::size_t hash, std::size_t item) {
    if (2 * (count_ + 1) > slots_.size()) grow(count_ + 1);
    place(Slot{hash, item + 1});
    ++count_;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t item = 0;  // the item's number + 1; 0: free
  };

  void place(Slot slot) {
    std::size_t i = slot.hash & mask_;
    while (slots_[i].item != 0) i = (i + 1) & mask_;
    slots_[i] = slot;
  }

  // Room for `n` names at most half full.
  void grow(std::size_t n) {
    std::size_t size = 16;
    while (size < 2 * n) size *= 2;
    if (size <= slots_.size()) return;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
    mask_ = size - 1;
    for (const Slot& slot : old)
      if (slot.item != 0) place(slot);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Whether `key` is "{parent}\0{name}". Planned names never hold NUL, so it
// cannot join two pairs into one key.
bool is_key(std::string_view key, std::string_view parent, std::string_view name) {
  return key.size() == parent.size() + 1 + name.size() && key.starts_with(parent) &&
         key[parent.size()] == '\0' && key.substr(parent.size() + 1) == name;
}

// Collects the items of one plan, then claims their targets (take) and keeps
// them distinct: an item whose target repeats an earlier target, meets an
// earlier one's part file name, or meets a folder of the plan is set apart
// by a suffix. The folders (every folder of every item's path) are all known
// before the first target is claimed, so a file meets a folder of its name
// whether the folder's items come before or after it in the catalog; the
// folder keeps its name (many files may live below it), the file is renamed.
// Each name remembers the next suffix number to try, so a name repeated n
// times costs n tries, not n squared.
class PlanBuilder {
 public:
  // `tag` (a media or posting id) is the first suffix tried for a repeated
  // target; numbers 2, 3, ... follow.
  void add(CatalogItem item, std::string tag) {
    item.id = claim_id(std::move(item.id));
    ids_.insert(hash_of(item.id), items_.size());
    items_.push_back(std::move(item));
    tags_.push_back(std::move(tag));
  }

  // The plan: the items in the order added, their targets claimed.
  [[nodiscard]] std::vector<CatalogItem> take() {
    index_folders();
    for (std::size_t i = 0; i < items_.size(); ++i) {
      CatalogItem& item = items_[i];
      item.filename = claim_target(item.path, item.filename, tags_[i]);
      targets_.insert(key_hash_, i);  // the target claimed
    }
    tags_.clear();
    return std::move(items_);
  }

  // Room for `n` items up front: growing the list and the tables step by
  // step moves every item and rehashes every key again and again.
  void reserve(std::size_t n) {
    items_.reserve(n);
    tags_.reserve(n);
    targets_.reserve(n);
    ids_.reserve(n);
  }

 private:
  // A folder of the plan: the part of an item's path up to `end`, its name
  // starting at `name`. Its key is "{parent}\0{name}", as a target's is.
  struct Folder {
    std::size_t item = 0;
    std::size_t name = 0;
    std::size_t end = 0;
  };

  [[nodiscard]] bool is_folder(std::string_view key, const Folder& folder) const {
    const std::string_view path = items_[folder.item].path;
    return is_key(key, path.substr(0, folder.name == 0 ? 0 : folder.name - 1),
                  path.substr(folder.name, folder.end - folder.name));
  }
  [[nodiscard]] bool folder_taken(std::string_view key, std::size_t hash) const {
    return folders_.contains(hash, [&](std::size_t f) { return is_folder(key, folder_list_[f]); });
  }

  // Every folder of every item's path, once. An item's folders are walked
  // from the deepest up and the walk stops at the first one known: the
  // folders above it are known too. An item in the folder of the one before
  // costs no probe, any other item one probe and one for each new folder.
  void index_folders() {
    std::string key;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const std::string& path = items_[i].path;
      if (i > 0 && path == items_[i - 1].path) continue;
      for (std::size_t end = path.size(); end > 0;) {
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
        key.assign(path, 0, name == 0 ? 0 : name - 1)
            .append(1, '\0')
            .append(path, name, end - name);
        const std::size_t hash = hash_of(key);
        if (folder_taken(key, hash)) break;
        folders_.insert(hash, folder_list_.size());
        folder_list_.push_back(Folder{i, name, end});
        end = name == 0 ? 0 : name - 1;
      }
    }
  }

  // Whether "{path}\0{filename}" (`key`) is the target of item `i`.
  [[nodiscard]] bool is_target_of(std::string_view key, std::size_t i) const {
    const CatalogItem& item = items_[i];
    return is_key(key, item.path, item.filename);
  }
  [[nodiscard]] bool target_taken(std::string_view key, std::size_t hash) const {
    return targets_.contains(hash, [&](std::size_t i) { return is_target_of(key, i); });
  }
  [[nodiscard]] bool target_taken(std::string_view key) const {
    return target_taken(key, hash_of(key));
  }
  // Whether `key` names a target or a folder.
  [[nodiscard]] bool name_taken(std::string_view key, std::size_t hash) const {
    return target_taken(key, hash) || folder_taken(key, hash);
  }

  // A target claims its own name and the name of its part file
  // ("<name>.part") in its folder: a catalog file named like another's part
  // file would otherwise be written by both downloads. Only the names are
  // kept; the part file names are probed: a name meets an earlier target
  // when it is that target, its part file, or the name whose part file
  // that target is. Neither name may be a folder's in the same folder: the
  // download making that folder would move the file aside (finished or
  // still being written) and the plan would book it where it no longer is.
  // On success `key_` holds the key of the target, `key_hash_` its hash.
  bool try_target(const std::string& path, const std::string& filename) {
    key_.assign(path).append(1, '\0').append(filename);
    const std::size_t size = key_.size();
    key_hash_ = hash_of(key_);
    if (name_taken(key_, key_hash_)) return false;
    if (key_.ends_with(kPartSuffix) &&
        target_taken(std::string_view(key_).substr(0, size - kPartSuffix.size())))
      return false;
    key_.append(kPartSuffix);
    const bool part_taken = name_taken(key_, hash_of(key_));
    key_.resize(size);
    return !part_taken;
  }

  std::string claim_target(const std::string& path, const std::string& filename,
                           const std::string& tag) {
    if (try_target(path, filename)) return filename;
    if (!tag.empty()) {
      std::string candidate = with_suffix(filename, "_" + tag);
      if (try_target(path, candidate)) return candidate;
    }
    const std::string base = tag.empty() ? std::string("_") : "_" + tag + "_";
    std::uint64_t& n = next_target_number_[suffix_family(path, filename, base)];
    for (n = std::max<std::uint64_t>(n, 2);; ++n) {
      std::string candidate = with_suffix(filename, base + std::to_string(n));
      if (try_target(path, candidate)) {
        ++n;
        return candidate;
      }
    }
  }

  // Names that the cut to the length limit makes alike share one counter;
  // otherwise they would try each other's taken numbers again and again.
  static std::string suffix_family(const std::string& path, const std::string& filename,
                                   const std::string& base) {
    constexpr std::size_t kDigits = 20;  // the longest number
    const std::size_t room =
        max_name_bytes > base.size() + kDigits ? max_name_bytes - base.size() - kDigits : 0;
    return path + '\0' + base + '\0' + cut_utf8(filename, room);
  }

  [[nodiscard]] bool id_taken(std::string_view id) const {
    return ids_.contains(hash_of(id), [&](std::size_t i) { return items_[i].id == id; });
  }

  std::string claim_id(std::string id) {
    if (!id_taken(id)) return id;
    std::uint64_t& n = next_id_number_[id];
    for (n = std::max<std::uint64_t>(n, 2);; ++n) {
      std::string candidate = id + "#" + std::to_string(n);
      if (!id_taken(candidate)) {
        ++n;
        return candidate;
      }
    }
  }

  NameIndex targets_;  // items by their target "{path}\0{filename}"
  NameIndex ids_;      // items by their id
  NameIndex folders_;  // folder_list_ entries by their key "{parent}\0{name}"
  std::vector<Folder> folder_list_;
  std::string key_;  // the target being probed
  std::size_t key_hash_ = 0;
  std::unordered_map<std::string, std::uint64_t> next_target_number_;
  std::unordered_map<std::string, std::uint64_t> next_id_number_;
  std::vector<CatalogItem> items_;
  std::vector<std::string> tags_;  // the suffix tag of each item, until take
};

void plan_files(const CatalogStudio& studio, const std::vector<CatalogFile>& files,
                PlanBuilder& plan) {
  const std::string studio_folder = studio_folder_name(studio);

  plan.reserve(files.size());
  for (const CatalogFile& file : files) {
    const std::optional<std::string>* chosen = nullptr;
    if (file.friendly_path && !file.friendly_path->empty())
      chosen = &file.friendly_path;
    else if (file.relative_path && !file.relative_path->empty())
      chosen = &file.relative_path;
    else
      continue;
    const auto parts = relative_components(**chosen);
    if (!parts) continue;

    std::string path = studio_folder;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i)
      path = join_folder(path, mend_written_name((*parts)[i]));

    CatalogItem item;
    item.id = file.key;
    item.filename = mend_written_name(parts->back());
    item.path = std::move(path);
    item.key = file.key;
    item.size = file.size.value_or(0);
    plan.add(std::move(item), "");
  }
}

void plan_postings(const CatalogResponse& catalog, const DownloadOptions& options,
                   const ServiceSettings& settings, PlanBuilder& plan) {
  const CatalogStudio& studio = *catalog.studio;
  const std::optional<std::string> site = studio_site_base(studio.url, settings);
  const std::uint64_t studio_id = studio.id.value_or(0);
  const auto& postings = *catalog.postings;

  for (const CatalogPlaylist& playlist : *catalog.playlists) {
    const std::string playlist_folder =
        sanitize_name(playlist.title ? *playlist.title : "Unknown_Playlist");
    if (!playlist.posting_ids) continue;
    // A posting listed again in the same playlist is planned once.
    std::unordered_set<std::uint64_t> planned;
    for (const std::uint64_t posting_id : *playlist.posting_ids) {
      if (!planned.insert(posting_id).second) continue;
      const std::string posting_key = std::to_string(posting_id);
      const auto found = postings.find(posting_key);
      if (found == postings.end()) continue;
      const CatalogPosting& posting = found->second;
      const std::string title = posting.title ? *posting.title : "posting_" + posting_key;
      const std::string folder = join_folder(playlist_folder, posting_key);

      // Media links need the studio's site; without a usable one they are left out.
      const auto add_media = [&](const std::optional<std::vector<CatalogMedia>>& list, bool wanted,
                                 std::string_view kind, auto&& file_name) {
        if (!wanted || !list || !site) return;
        for (const CatalogMedia& media : *list) {
          if (!media.id) continue;
          const std::string media_key = std::to_string(*media.id);
          CatalogItem item;
          item.id = std::string(kind) + "-" + media_key;
          item.filename = sanitize_name(file_name(media));
          item.path = folder;
          item.url = build_media_link(*site, posting_id, *media.id, title, kind);
          item.size = media_size(media.size);
          plan.add(std::move(item), media_key);
        }
      };
      add_media(posting.videos, options.videos(), "video", [&](const CatalogMedia& m) {
        return title + "_" + quality_text(m.quality) + ".mp4";
      });
      add_media(posting.audios, options.audios(), "audio",
                [&](const CatalogMedia&) { return title + ".mp3"; });
      add_media(posting.pdfs, options.pdfs(), "pdf",
                [&](const CatalogMedia&) { return title + ".pdf"; });

      if (options.artwork() && posting.artwork_path) {
        CatalogItem item;
        item.id = "artwork-" + posting_key;
        item.filename = sanitize_name(title + artwork_extension(*posting.artwork_path));
        item.path = folder + "/artwork";
        item.url = build_artwork_link(settings, studio_id, *posting.artwork_path);
        plan.add(std::move(item), posting_key);
      }
    }
  }
}

}  // namespace

std::vector<CatalogItem> build_catalog_items(const CatalogResponse& catalog,
                                             const DownloadOptions& options,
                                             const ServiceSettings& settings) {
  PlanBuilder plan;
  if (!catalog.studio) return {};
  if (catalog.files)
    plan_files(*catalog.studio, *catalog.files, plan);
  else if (catalog.playlists && catalog.postings)
    plan_postings(catalog, options, settings, plan);
  return plan.take();
}

std::string studio_folder_name(const CatalogStudio& studio) {
  std::string studio_name;
  if (studio.url && !studio.url->empty())
    studio_name = *studio.url;
  else if (studio.id)
    studio_name = std::to_string(*studio.id);
  // Never empty: the catalog's paths would otherwise land straight in the
  // download folder (which may be the home folder).
  return studio_name.empty() ? std::string(kUnknownStudio) : sanitize_name(studio_name);
}

std::optional<std::string> studio_site_base(const std::optional<std::string>& studio_url,
                                            const ServiceSettings& settings) {
  if (!studio_url || !is_host_label(*studio_url)) return std::nullopt;
  return "https://" + *studio_url + "." + settings.studio_site_domain;
}

std::string build_media_link(std::string_view site_base, std::uint64_t posting_id,
                             std::uint64_t media_id, std::string_view title,
                             std::string_view kind) {
  std::string ext;
  if (kind == "video")
    ext = ".mp4";
  else if (kind == "audio")
    ext = ".mp3";
  std::string link(site_base);
  link += "/" + std::to_string(posting_id) + "/controller/link/action/podcast/type/";
  link += std::string(kind) + "_" + link_slug(title);
  link += "/id/" + std::to_string(media_id) + ext;
  return link;
}

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data) {
  static const unsigned char none = 0;  // OpenSSL wants a pointer even for an empty key
  std::array<unsigned char, 32> mac{};
  unsigned int length = 0;
  const auto* key_bytes = key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data());
  const auto* data_bytes =
      data.empty() ? &none : reinterpret_cast<const unsigned char*>(data.data());
  if (!HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), data_bytes, data.size(),
            mac.data(), &length) ||
      length != mac.size())
    throw std::runtime_error("HMAC-SHA256 failed");
  return mac;
}

std::string build_artwork_link(const ServiceSettings& settings, std::uint64_t studio_id,
                               std::string_view artwork_path) {
  const std::string storage_path =
      "/0-0-0/content/media/" + std::to_string(studio_id) + "/artwork/" + std::string(artwork_path);
  const std::string signed_part = storage_path.substr(0, storage_path.rfind('/') + 1);
  const auto mac = hmac_sha256(settings.artwork_signing_key, signed_part);
  const std::string signature = hex_lower(std::span(mac).first(16));
  return "https://" + settings.storage_host + "/" + signature + storage_path;
}

}  // namespace vorlen
