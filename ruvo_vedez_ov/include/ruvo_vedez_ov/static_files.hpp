#pragma once
#include <filesystem>
#include <string_view>

#include "ruvo_vedez_ov/http.hpp"

namespace ruvo_vedez_ov {

// Read-only file tree: `rest` is the request path below the tree's mount point (percent-encoded,
// starting with "/" or empty). Nothing outside `root` is ever served.
http::Response serve_tree(const std::filesystem::path& root, std::string_view rest,
                          const http::Request& req);

// Resolves `rest` to a relative path below the root, or nothing when it tries to leave it.
std::optional<std::string> safe_relative_path(std::string_view rest);

// MIME type from a file name's extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view file_name);

}  // namespace ruvo_vedez_ov
