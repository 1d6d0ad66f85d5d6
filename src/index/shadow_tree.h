#pragma once
// A tree that stands for a repository with some of its files left out, for a producer that reads
// every file below the directory it is given and has no list of files to keep to.

#include <expected>
#include <filesystem>
#include <set>
#include <string>

namespace tessary::shadow_tree {

// Makes `dest` (removed first when it exists) a tree laid out as `root`: every entry of `root` is
// a link to it, except where a file of `left_out` (repository-relative) lies below, where the
// directory is made anew with the same rule inside, and the left-out files themselves, which are
// missing. A link of a directory so made that leads to a directory of the repository holding a
// left-out file is laid out the same way (within bounds on nesting and size), so that the file is
// missing under that path too. The data directory ".tessary", which holds `dest`, is left out as
// well. Only the directories on the way to a left-out file are listed. The error names the path
// and the system's text.
std::expected<void, std::string> make(const std::filesystem::path& root, const std::filesystem::path& dest,
                                      const std::set<std::string>& left_out);

}  // namespace tessary::shadow_tree
