// Path text as the project stores and compares it, and the one existence
// check on disk.
//
// Stored paths may come from either platform, so "\" and "/" are both
// separators; the forms below only rewrite separators and never resolve
// ".", ".." or links.
#pragma once

#include <string>
#include <string_view>

namespace qw::base::paths {

// Every "\" turned into "/"; nothing else changes.
std::string slash_form(std::string_view path);

// The slash form with trailing "/" removed ("C:\Jobs\Tower\" -> "C:/Jobs/Tower",
// "///" -> ""): how a full path or a source's root is compared.
std::string full_path_form(std::string_view path);

// Whether something (file, folder, or what a link points to) is at `path`.
// False for a path holding a NUL byte: the system call would see a shorter
// path than the one asked about.
bool path_exists(std::string_view path);

}  // namespace qw::base::paths
