#pragma once
// What a share is called in its preview. The sender names it after the last
// component of the shared path; a receiver names what a collection will
// deliver the same way, from the collection's names, so the two can be
// compared.

#include <span>
#include <string>
#include <string_view>

namespace quillferry_core::core {

// The name shown for several items gathered into one bundle folder.
inline constexpr std::string_view MULTIPLE_FILES_NAME = "Multiple Files";

// The MIME type of what arrives as a folder.
inline constexpr std::string_view kFolderMimeType = "inode/directory";

// The name a share's preview shows for the last component of its path:
// "Multiple Files" for a bundle folder, the folder's name for a folder
// archive this program packed (".quillferry-compressed-My_Photos_<ms>.tar.zst"
// gives "My Photos"), the component itself otherwise.
std::string share_display_name(std::string_view name);

// A folder archive this program packed, by its name.
bool is_packed_folder_name(std::string_view name);

// What a collection with these names (in collection order) delivers, named as
// its sender names the share.
struct CollectionShape {
  std::string display_name;
  // A folder, or several items, rather than one file.
  bool folder = false;
  // One folder archive this program packed: the receiver unpacks it into
  // the folder it names.
  bool packed = false;
};

// Every name below one first folder: that folder's display name. One name
// without a folder: its display name (a packed folder archive counts as a
// folder). Anything else: "Multiple Files".
// An empty collection delivers nothing and gives an empty name.
CollectionShape collection_shape(std::span<const std::string> names);

}  // namespace quillferry_core::core
