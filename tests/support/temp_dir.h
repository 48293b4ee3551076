// Temporary folders under /tmp.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tsupport {

// A new folder /tmp/<tag>-XXXXXX; empty if it could not be made.
inline std::string MakeTempDir(const std::string& tag) {
    std::string templ = "/tmp/" + tag + "-XXXXXX";
    return mkdtemp(templ.data()) != nullptr ? templ : std::string();
}

// A temporary folder removed with everything in it at the end of the scope.
class ScopedTempDir {
public:
    explicit ScopedTempDir(const std::string& tag) : m_path(MakeTempDir(tag)) {}
    ~ScopedTempDir() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace tsupport
