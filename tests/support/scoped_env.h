#pragma once
// Process state a test changes, restored when the guard goes: environment variables, the working
// directory, a signal's disposition, a resource limit. Tests share one process (a shuffled run puts any test after any
// other), so a change left behind decides how a later, unrelated test behaves.

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::testing {

class ScopedEnv {
public:
    // Each (name, value) set, or removed where the value is nothing.
    using Change = std::pair<std::string, std::optional<std::string>>;
    explicit ScopedEnv(std::initializer_list<Change> changes) {
        for (const auto& [name, value] : changes) apply(name, value);
    }
    ScopedEnv(const std::string& name, std::optional<std::string> value) { apply(name, value); }
    ~ScopedEnv() {
        // Latest first: a name changed twice gets back what it held before the first change.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

    std::vector<Change> saved_;
};

// The working directory for the life of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path old_;
};

// One signal's disposition for the life of the object.
class ScopedSignal {
public:
    ScopedSignal(int signo, void (*handler)(int)) : signo_(signo) {
        struct sigaction action {};
        action.sa_handler = handler;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signo, &action, &old_);
    }
    ~ScopedSignal() { ::sigaction(signo_, &old_, nullptr); }
    ScopedSignal(const ScopedSignal&) = delete;
    ScopedSignal& operator=(const ScopedSignal&) = delete;

private:
    int signo_;
    struct sigaction old_ {};
};

// One resource limit for the life of the object; `ok()` says whether the kernel took it.
class ScopedRlimit {
public:
    using Resource = decltype(RLIMIT_CORE);  // glibc's enum in C++, int elsewhere
    ScopedRlimit(Resource resource, rlimit limit) : resource_(resource) {
        saved_ = ::getrlimit(resource, &old_) == 0;
        ok_ = saved_ && ::setrlimit(resource, &limit) == 0;
    }
    ~ScopedRlimit() {
        if (ok_) ::setrlimit(resource_, &old_);
    }
    bool ok() const { return ok_; }
    ScopedRlimit(const ScopedRlimit&) = delete;
    ScopedRlimit& operator=(const ScopedRlimit&) = delete;

private:
    Resource resource_;
    rlimit old_{};
    bool saved_ = false, ok_ = false;
};

}  // namespace tessary::testing
