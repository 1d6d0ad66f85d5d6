#pragma once
// A tree that stands for a repository with some of its files left out, for a producer that reads
// every file below the directory it is given and has no list of files to keep to.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/keyed_hash.h"

namespace tessary::shadow_tree {

// Moments at which the making of a tree lets its caller act, as another writer of the folders
// involved could at any moment: the tests plant and swap entries there. Unset, nothing is called.
struct Moments {
    // A folder of the repository, just before it is opened to be listed.
    std::function<void(const std::filesystem::path& folder)> before_listing;
    // An entry of the tree (its root, a folder or a link), just before it is made.
    std::function<void(const std::filesystem::path& entry)> before_making;
};

// Where the links inside a repository lead, found by one walk of it (that follows no link) the
// first time a tree leaves a file out, and kept for every tree made after: the trees of one build
// differ only in what they leave out.
class Links {
public:
    explicit Links(std::filesystem::path root, Moments moments = {});

    const std::filesystem::path& root() const { return root_; }
    const Moments& moments() const { return moments_; }

    // The repository-relative paths by which a file of `left_out` is reached without going
    // through the repository's directories whole: the files themselves and every link leading to
    // one of them or to a directory below which such a path lies, through links to links and
    // chains of any length. Empty, and no walk, when nothing is left out.
    std::set<std::string> reaching(const std::set<std::string>& left_out);

    // The repository-relative paths of its entries that are neither a directory nor a regular
    // file, nor a link leading to one (inside the repository or out of it): a pipe, a socket, a
    // device, or a link to one. Opening one for reading may wait for ever (a pipe nobody writes)
    // or read without end (a device): a tree meant for a producer leaves them out. Found by the
    // same walk as the links, made here if none was yet.
    const std::set<std::string>& special();

    // Directories listed by the walk, for the tests of its cost.
    std::size_t dirs_listed() const { return dirs_listed_; }

private:
    void walk();

    std::filesystem::path root_;
    Moments moments_;
    // Where each link inside the repository leads, every link on the way followed → where the
    // links leading there lie (paths with invalid UTF-8 replaced, as the governed corpus names them).
    std::optional<common::TextMap<std::vector<std::string>>> by_target_;
    std::set<std::string> special_;
    std::size_t dirs_listed_ = 0;
};

// Makes `dest` (removed first when it exists) a tree laid out as `root`: every entry of `root` is
// a link to it, except a directory below which a file of `left_out` (repository-relative) can be
// reached, by its own paths or through any link below it, which is made anew with the same rule
// inside, and the left-out files themselves and the links that lead to them, which are missing. A
// link of the repository reaching a left-out file is laid out as the directory it leads to, within
// bounds on nesting and size; where the bounds or a cycle stop that, the link is missing rather
// than linked whole, so a left-out file is reached by no path of the tree. Links leading out of
// the repository stay links and are never followed. The data directory ".tessary", which holds
// `dest`, is left out as well, and so is every pipe, socket or device in a folder the tree lists
// (to leave out those below a folder linked whole, a caller adds Links::special). The tree is made through descriptors that follow no link, every
// entry in a folder the tree has just made itself and the repository read beneath its root: a
// name found taken when the tree makes it (a link put there, above all) is refused, never
// followed, and a folder of the repository that has become a link is not listed through it. The
// error names the path and says why.
std::expected<void, std::string> make(Links& links, const std::filesystem::path& dest,
                                      const std::set<std::string>& left_out);
// The same tree made as the entry `dest.filename()` of the folder open at `parent`, whatever that
// folder is named by now; `dest` names it in messages and in the moments.
std::expected<void, std::string> make_at(Links& links, int parent, const std::filesystem::path& dest,
                                         const std::set<std::string>& left_out);
std::expected<void, std::string> make(const std::filesystem::path& root, const std::filesystem::path& dest,
                                      const std::set<std::string>& left_out);

}  // namespace tessary::shadow_tree
