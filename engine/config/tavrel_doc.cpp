#include "tavrel_doc.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The longest run of bytes the items can span: four texts of 2^32 - 1
// 16-bit characters behind their longest prefixes, then the 34 bytes of
// settings. Anything longer is not a configuration file.
constexpr uint64_t kLongestText = 10 + 2 * uint64_t{0xFFFFFFFF};
constexpr uint64_t kMaxConfigBytes = 4 * kLongestText + 34;
// Read to begin with; enough for any file whose texts are short.
constexpr size_t kFirstRead = 64 * 1024;

enum class Opened { Ok, Missing, Refused };

// Opens a regular file for reading. A device, FIFO or directory is refused
// before it is opened (opening a tty or a FIFO has effects of its own, or
// waits), and again on the descriptor in case the path changed between.
Opened OpenRegular(const std::string& path, int* fd, uint64_t* size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Opened::Missing;
    if (!S_ISREG(st.st_mode)) return Opened::Refused;
    *fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (*fd < 0) return Opened::Missing;  // unreadable
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
        ::close(*fd);
        *fd = -1;
        return Opened::Refused;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return Opened::Ok;
}

// Appends up to `want` bytes in all to data; false on a read error.
bool ReadUpTo(const CTavrelDoc::ReadFunction& reader, int fd, size_t want,
              std::vector<uint8_t>* data, bool* atEnd) {
    while (data->size() < want) {
        const size_t had = data->size();
        data->resize(want);
        const ssize_t got = reader(fd, data->data() + had, want - had);
        if (got < 0 && errno == EINTR) {
            data->resize(had);
            continue;
        }
        data->resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got < 0) return false;
        if (got == 0) {
            *atEnd = true;
            return true;
        }
    }
    return true;
}

std::string ErrorText(int error, const std::string& path) {
    if (error == ENOSPC || error == EDQUOT) return "Disk full while accessing " + path + ".";
    return std::string(std::strerror(error)) + " while accessing " + path + ".";
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path finally names: symbolic links followed, even to a target
// that doesn't exist yet. 0 or the error (ELOOP after 40 links).
int ResolveLinks(const std::string& path, std::string* target) {
    *target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(target->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
        std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(target->c_str(), link.data(), link.size());
        if (n < 0) return errno;
        if (static_cast<size_t>(n) >= link.size()) return ENAMETOOLONG;  // changed meanwhile
        const std::string to(link.data(), static_cast<size_t>(n));
        *target = to.front() == '/' ? to : DirectoryOf(*target) + "/" + to;
    }
    return ELOOP;
}

// Whether a file may be replaced: the kernel must grant this user write
// access, and the file must carry a write bit. The second rule matters for
// root only, whom the kernel lets write anything: a file that nobody may
// write was made so on purpose, and a save at shutdown can't ask.
int MayReplace(const std::string& target, const struct stat& st) {
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    if ((st.st_mode & 0222) == 0) return EACCES;
    return 0;
}

// "NAME.tmp-PID-N": the temporary name of a save, with the saving process.
bool TemporaryPid(const std::string& entry, const std::string& name, pid_t* pid) {
    const std::string stem = name + ".tmp-";
    if (entry.size() <= stem.size() || entry.compare(0, stem.size(), stem) != 0) return false;
    const char* p = entry.c_str() + stem.size();
    auto digits = [&p](uint64_t* value) {
        const char* start = p;
        *value = 0;
        while (*p >= '0' && *p <= '9' && p - start < 10)
            *value = *value * 10 + static_cast<uint64_t>(*p++ - '0');
        return p > start && !(*start == '0' && p - start > 1);
    };
    uint64_t value = 0, counter = 0;
    if (!digits(&value) || *p++ != '-' || !digits(&counter) || *p != '\0') return false;
    if (value == 0 || value > 0x7FFFFFFF) return false;
    *pid = static_cast<pid_t>(value);
    return true;
}

// Removes the temporaries that saves of ended processes left beside a file.
void ClearDeadTemporaries(const std::string& path) {
    const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    DIR* listing = ::fdopendir(dir);
    if (listing == nullptr) {
        ::close(dir);
        return;
    }
    const std::string name = NameOf(path);
    while (const dirent* entry = ::readdir(listing)) {
        pid_t pid = 0;
        if (!TemporaryPid(entry->d_name, name, &pid)) continue;
        // A live process, or one we may not signal, may still be saving.
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        ::unlinkat(dir, entry->d_name, 0);
    }
    ::closedir(listing);
}

// All of bytes through writer; 0, or the errno that stopped it.
int WriteAll(const CTavrelDoc::WriteFunction& writer, int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = writer(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;  // no progress: treat as a full device
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Where the directory won't take a new file (or the rename), or the copy
// can't keep the file's owner, the file is written over instead: not
// atomic, but it is what the file's permissions allow. 0 or the errno.
int RewriteInPlace(const std::string& target, const std::vector<uint8_t>& bytes,
                   const CTavrelDoc::WriteFunction& writer) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat now {};
    int code = ::fstat(fd, &now) != 0 ? errno : !S_ISREG(now.st_mode) ? EINVAL : 0;
    if (code == 0) code = WriteAll(writer, fd, bytes);
    if (code == 0 && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) code = errno;
    if (code == 0 && ::fsync(fd) != 0) code = errno;
    if (::close(fd) != 0 && code == 0) code = errno;
    return code;
}

struct Replaced {
    bool rewriteInstead = false;  // the folder or the owner stood in the way
    int code = 0;                 // else 0, or the errno that stopped it
};

// A new file beside the target, renamed over it only once it is whole on
// disk: a full disk or a crash mid-write leaves the old file as it was. old
// is the target's state when it exists, else null.
Replaced ReplaceByRename(const std::string& target, const struct stat* old,
                         const std::vector<uint8_t>& bytes,
                         const CTavrelDoc::WriteFunction& writer) {
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno == EEXIST) continue;
        if (old != nullptr && (errno == EACCES || errno == EPERM)) return {true, 0};
        return {false, errno};
    }
    if (fd < 0) return {false, EEXIST};

    auto abandon = [&](int code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return Replaced{false, code};
    };

    if (old != nullptr) {
        // The replacement keeps the owner and the mode (chown first: it may
        // clear the set-id bits).
        if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
            ::fchown(fd, old->st_uid, old->st_gid) != 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return {true, 0};
        }
        if (::fchmod(fd, old->st_mode & 07777) != 0) return abandon(errno);
    }
    if (const int code = WriteAll(writer, fd, bytes)) return abandon(code);
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return {false, code};
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        // A sticky directory lets only the owner replace the file.
        if (old != nullptr && (code == EACCES || code == EPERM)) return {true, 0};
        return {false, code};
    }
    // Make the rename itself durable; a failure here no longer endangers the old data.
    const int dir = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

namespace {

constexpr const char* kConfigName = "tavrel.cfg";

std::string ExecutableDir() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) {
            const std::string exe(buffer.data(), static_cast<size_t>(n));
            return exe.substr(0, exe.rfind('/') + 1);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Read-only by the file-system hierarchy's rules, whoever may write there:
// a file saved there belongs to no package and outlives a purge.
bool IsSystemFolder(const std::string& dir) {
    for (const char* prefix : {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/opt/"})
        if (dir.rfind(prefix, 0) == 0) return true;
    return false;
}

// Each missing folder of dir, made for this user alone.
int MakeFolders(const std::string& dir) {
    if (dir.empty() || dir == "/" || dir == ".") return 0;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (const int code = MakeFolders(DirectoryOf(dir))) return code;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return 0;
}

}  // namespace

ConfigPlace ChooseConfigPlace(const ConfigPlaceFacts& facts) {
    const std::string beside = facts.exeDir + kConfigName;
    std::string base;
    if (!facts.xdgConfigHome.empty() && facts.xdgConfigHome[0] == '/')
        base = facts.xdgConfigHome;
    else if (!facts.home.empty() && facts.home[0] == '/')
        base = facts.home + (facts.home.back() == '/' ? "" : "/") + ".config";
    if ((facts.exeDirWritable && !IsSystemFolder(facts.exeDir)) || base.empty())
        return {beside, beside, false};
    if (base.back() == '/') base.pop_back();
    const std::string own = base + "/tavrel/" + kConfigName;
    const bool onlyBeside = !facts.exists(own) && !facts.exeDir.empty() && facts.exists(beside);
    return {own, onlyBeside ? beside : own, true};
}

ConfigPlace DefaultConfigPlace() { return ConfigPlaceOf(ExecutableDir()); }

ConfigPlace ConfigPlaceOf(const std::string& exeDir) {
    ConfigPlaceFacts facts;
    facts.exeDir = exeDir;
    facts.exeDirWritable =
        !facts.exeDir.empty() && ::access(facts.exeDir.c_str(), W_OK | X_OK) == 0;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) facts.xdgConfigHome = xdg;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        facts.home = home;
    else if (const passwd* entry = ::getpwuid(::geteuid()))
        facts.home = entry->pw_dir != nullptr ? entry->pw_dir : "";
    facts.exists = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    };
    return ChooseConfigPlace(facts);
}

std::string DefaultConfigPath() { return DefaultConfigPlace().path; }

CTavrelDoc::CTavrelDoc(AppState& app, std::string configPath)
    : CTavrelDoc(app, configPath.empty() ? DefaultConfigPlace()
                                         : ConfigPlace{configPath, configPath, false}) {}

CTavrelDoc::CTavrelDoc(AppState& app, ConfigPlace place)
    : m_configPath(std::move(place.path)),
      m_readPath(std::move(place.readPath)),
      m_app(app),
      m_makeFolder(place.userFolder) {}

bool CTavrelDoc::Serialize(CArchive& ar) {
    if (ar.IsStoring()) {
        ar << m_app.m_reservedText1 << m_app.m_reservedText2 << m_app.m_reservedText3 << m_version;
        ar << m_masterPortNumber << m_slavePortNumber << m_tcpPort << m_mode;
        ar << m_serial.baudRate << m_serial.dataBits << m_serial.parity << m_serial.stopBits
           << m_serial.pad << m_serial.rtsCtsFlow << m_serial.dtrDsrFlow;
        ar << m_staleSeconds;
        return true;
    }

    // Everything lands in locals first: a file that ends early changes nothing.
    std::string reserved1, reserved2, reserved3, fileVersion;
    ar >> reserved1 >> reserved2 >> reserved3 >> fileVersion;
    // Another layout: only the reserved texts are known to mean the same, and
    // the settings stay at their defaults.
    DocumentSettings read;
    if (ar.Ok() && fileVersion == CONFIG_VERSION) {
        SerialSettings& serial = read.m_serial;
        ar >> read.m_masterPortNumber >> read.m_slavePortNumber >> read.m_tcpPort >> read.m_mode;
        ar >> serial.baudRate >> serial.dataBits >> serial.parity >> serial.stopBits >>
            serial.pad >> serial.rtsCtsFlow >> serial.dtrDsrFlow;
        ar >> read.m_staleSeconds;
    }
    if (!ar.Ok()) return false;

    m_fileVersion = std::move(fileVersion);
    m_app.m_reservedText1 = std::move(reserved1);
    m_app.m_reservedText2 = std::move(reserved2);
    m_app.m_reservedText3 = std::move(reserved3);
    Settings() = read;
    return true;
}

CTavrelDoc::LoadResult CTavrelDoc::ReadFrom(const std::string& path) {
    int fd = -1;
    uint64_t size = 0;
    switch (OpenRegular(path, &fd, &size)) {
        case Opened::Missing: return LoadResult::NoFile;  // missing or unreadable
        case Opened::Refused: return LoadResult::EndsEarly;
        case Opened::Ok: break;
    }
    // Only as much as the items take: bytes after them are ignored, so a long
    // file costs no more memory than its texts. A failed load changes
    // nothing, so reading more and loading again is safe.
    LoadResult result = LoadResult::EndsEarly;
    const ReadFunction reader = m_read ? m_read : ReadFunction(::read);
    try {
        std::vector<uint8_t> data;
        size_t want = static_cast<size_t>(std::min<uint64_t>(size, kFirstRead));
        bool atEnd = false;
        for (;;) {
            if (!ReadUpTo(reader, fd, std::max<size_t>(want, 1), &data, &atEnd)) break;
            CArchive ar = CArchive::ForLoading(data);
            if (Serialize(ar)) {
                result = LoadResult::Loaded;
                break;
            }
            if (atEnd || data.size() > kMaxConfigBytes) break;
            want = static_cast<size_t>(std::min<uint64_t>(uint64_t{want} * 2, kMaxConfigBytes + 1));
        }
    } catch (const std::bad_alloc&) {
        // Texts too long to hold: the document can't be made, as for a short file.
    }
    ::close(fd);
    return result;
}

CTavrelDoc::LoadResult CTavrelDoc::Load() {
    ClearDeadTemporaries(m_configPath);
    std::string target;
    if (ResolveLinks(m_configPath, &target) == 0 && target != m_configPath)
        ClearDeadTemporaries(target);
    return ReadFrom(m_readPath);
}

CTavrelDoc::LoadResult CTavrelDoc::OpenFile(const std::string& path) { return ReadFrom(path); }

bool CTavrelDoc::Save(std::string* error) {
    if (m_makeFolder)
        if (const int code = MakeFolders(DirectoryOf(m_configPath))) {
            if (error != nullptr) *error = ErrorText(code, m_configPath);
            return false;
        }
    return SaveFile(m_configPath, error);
}

bool CTavrelDoc::CanSave(std::string* error) const {
    auto fail = [&](int code) {
        if (error != nullptr) *error = ErrorText(code, m_configPath);
        return false;
    };
    struct stat st {};
    if (::stat(m_configPath.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        if (!S_ISREG(st.st_mode)) {
            if (error != nullptr)
                *error = "Not a regular file while accessing " + m_configPath + ".";
            return false;
        }
        const int code = MayReplace(m_configPath, st);
        return code == 0 || fail(code);
    }
    if (errno != ENOENT) return fail(errno);
    // The nearest folder that exists must take the new file, or the folders
    // that Save() would make.
    std::string dir = DirectoryOf(m_configPath);
    while (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || !m_makeFolder) return fail(errno);
        dir = DirectoryOf(dir);
    }
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || fail(errno);
}

bool CTavrelDoc::SaveFile(const std::string& path, std::string* error) {
    CArchive ar = CArchive::ForStoring();
    Serialize(ar);
    const std::vector<uint8_t>& bytes = ar.Data();

    auto fail = [&](int code) {
        if (error != nullptr) *error = ErrorText(code, path);
        return false;
    };

    // A link stays a link: the file it names is the one saved.
    std::string target;
    if (const int code = ResolveLinks(path, &target)) return fail(code);
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return fail(errno);
    if (exists && S_ISDIR(old.st_mode)) return fail(EISDIR);
    if (exists && !S_ISREG(old.st_mode)) {
        if (error != nullptr) *error = "Not a regular file while accessing " + path + ".";
        return false;
    }
    if (exists)
        if (const int code = MayReplace(target, old)) return fail(code);

    const WriteFunction writer = m_write ? m_write : WriteFunction(::write);
    const Replaced replaced = ReplaceByRename(target, exists ? &old : nullptr, bytes, writer);
    const int code =
        replaced.rewriteInstead ? RewriteInPlace(target, bytes, writer) : replaced.code;
    return code == 0 ? true : fail(code);
}
