#include "core/private_dir.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/common.h"

namespace tessary::common {

namespace {

constexpr std::string_view kWhy = "他人可藉此改動 build 的暫存、producer 的產出與發佈的索引";

// Root can write every folder whatever its modes say: it is no other account in this sense.
bool trusted(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::string user_text(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        return fmt::format("{}（uid {}）", lossy_utf8(found->pw_name), uid);
    return fmt::format("uid {}", uid);
}

std::string group_text(gid_t gid) {
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buf(65536);
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        return fmt::format("{}（gid {}）", lossy_utf8(found->gr_name), gid);
    return fmt::format("gid {}", gid);
}

// Whether `gid` is this user's own group (or root's) that no other account is in: the effective
// group or root's, known to the group database, listing no other member, and no other account's
// primary group. A group the database does not know may be held by any process, so it is no
// private group.
bool private_group(gid_t gid) {
    if (gid != ::getegid() && gid != 0) return false;
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buf(65536);
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    for (char** m = found->gr_mem; m != nullptr && *m != nullptr; ++m) {
        struct passwd pw {};
        struct passwd* member = nullptr;
        std::vector<char> pbuf(16384);
        if (::getpwnam_r(*m, &pw, pbuf.data(), pbuf.size(), &member) != 0 || member == nullptr) return false;
        if (!trusted(member->pw_uid)) return false;
    }
    // The account database is read as a whole through one cursor the C library keeps for the
    // process.
    static std::mutex cursor;
    const std::lock_guard hold(cursor);
    ::setpwent();
    bool alone = true;
    struct passwd pw {};
    struct passwd* next = nullptr;
    std::vector<char> pbuf(16384);
    while (::getpwent_r(&pw, pbuf.data(), pbuf.size(), &next) == 0 && next != nullptr)
        if (next->pw_gid == gid && !trusted(next->pw_uid)) {
            alone = false;
            break;
        }
    ::endpwent();
    return alone;
}

// One entry of a POSIX ACL as the kernel stores it in its extended attribute.
struct AclEntry {
    std::uint16_t tag = 0, perm = 0;
    std::uint32_t id = 0;
};
constexpr std::uint16_t kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;

std::optional<std::vector<AclEntry>> read_acl(int fd, const char* name) {
    std::vector<unsigned char> raw(4096);
    const ssize_t n = ::fgetxattr(fd, name, raw.data(), raw.size());
    if (n < 4) return std::nullopt;
    auto le16 = [&](std::size_t at) { return static_cast<std::uint16_t>(raw[at] | raw[at + 1] << 8); };
    auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(raw[at] | raw[at + 1] << 8 | raw[at + 2] << 16 |
                                          static_cast<std::uint32_t>(raw[at + 3]) << 24);
    };
    std::vector<AclEntry> entries;
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(n); at += 8) entries.push_back({le16(at), le16(at + 2), le32(at + 4)});
    return entries;
}

// Who besides the owner an ACL lets write; empty when nobody.
std::string acl_writers(const std::vector<AclEntry>& acl, std::string_view which) {
    std::uint16_t mask = 0x07;
    for (const auto& e : acl)
        if (e.tag == kAclMask) mask = e.perm;
    for (const auto& e : acl) {
        if ((e.perm & mask & kAclWrite) == 0) continue;
        if (e.tag == kAclUser && !trusted(e.id)) return fmt::format("{}准許 {} 寫入", which, user_text(e.id));
        if ((e.tag == kAclGroup || e.tag == kAclGroupObj) && !private_group(e.id))
            return fmt::format("{}准許群組 {} 寫入，且該群組可有其他成員", which, group_text(e.id));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> check_private_dir(int fd, const std::filesystem::path& shown) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(fmt::format("{}：{}", path_text(shown), std::strerror(errno)));
    if (!trusted(st.st_uid))
        return std::unexpected(fmt::format(
            "{} 屬於另一位使用者 {}——拒絕使用：{}；請該使用者或 root 移除它（或 chown 給你）後重跑",
            path_text(shown), user_text(st.st_uid), kWhy));
    std::string why;
    if ((st.st_mode & S_IWOTH) != 0) {
        why = "所有使用者可寫";
    } else if (auto acl = read_acl(fd, "system.posix_acl_access")) {
        // With an ACL the group bits of the mode are its mask; the owning group is an entry.
        std::vector<AclEntry> entries = *acl;
        bool has_group_obj = false;
        for (const auto& e : entries) has_group_obj |= e.tag == kAclGroupObj;
        if (!has_group_obj && (st.st_mode & S_IWGRP) != 0) entries.push_back({kAclGroupObj, kAclWrite, st.st_gid});
        for (auto& e : entries)
            if (e.tag == kAclGroupObj) e.id = st.st_gid;
        why = acl_writers(entries, "ACL ");
    } else if ((st.st_mode & S_IWGRP) != 0 && !private_group(st.st_gid)) {
        why = fmt::format("群組 {} 可寫，且該群組不只你一人", group_text(st.st_gid));
    }
    // What is made inside inherits a default ACL: a file the build writes there would be theirs to
    // rewrite.
    if (why.empty())
        if (auto inherited = read_acl(fd, "system.posix_acl_default")) {
            for (auto& e : *inherited)
                if (e.tag == kAclGroupObj) e.id = st.st_gid;
            why = acl_writers(*inherited, "預設 ACL ");
        }
    if (why.empty()) return {};
    return std::unexpected(fmt::format("{} 可被其他使用者寫入（{}）——拒絕使用：{}；執行 chmod go-w（有 ACL 時 setfacl -b）於該資料夾後重跑",
                                       path_text(shown), why, kWhy));
}

}  // namespace tessary::common
