/*
 * Keeps the program's settings in a binary configuration file. Serialize defines the layout for
 * both directions, working on an in-memory archive, so loading reads the whole file before parsing
 * and saving has every byte ready before it touches the disk. Load and Save use the configured
 * path, OpenFile and SaveFile a given one, and each pair shares one implementation. A load that
 * ends early leaves the settings alone, and a save replaces the target only by a rename at the
 * end.
 */
#include "tavrel_doc.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Whole file, or false when it can't be opened or read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* data) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    data->clear();
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        // A signal interrupted the read before any data came; nothing is lost, so it is simply
        // tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        data->insert(data->end(), chunk, chunk + got);
    }
    ::close(fd);
    return true;
}

std::string ErrorText(int error, const std::string& path) {
    if (error == ENOSPC || error == EDQUOT) return "Disk full while accessing " + path + ".";
    return std::string(std::strerror(error)) + " while accessing " + path + ".";
}

// The directory to sync after a rename: "a/b.cfg" gives "a", "/b.cfg" gives "/", and a bare
// "b.cfg" gives "." for the working directory.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string DefaultConfigPath() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return "tavrel.cfg";
        // readlink cuts a long path without an error and adds no terminating zero. A result that
        // fills the buffer, 256 of 256 bytes, may therefore be cut and is retried with 512; a
        // shorter one is whole, and its length comes from n.
        if (static_cast<size_t>(n) < buffer.size()) {
            const std::string exe(buffer.data(), static_cast<size_t>(n));
            // Keeps everything up to and including the last slash, so "/opt/x/prog" becomes
            // "/opt/x/tavrel.cfg".
            return exe.substr(0, exe.rfind('/') + 1) + "tavrel.cfg";
        }
        buffer.resize(buffer.size() * 2);
    }
}

CTavrelDoc::CTavrelDoc(AppState& app, std::string configPath)
    : m_configPath(configPath.empty() ? DefaultConfigPath() : std::move(configPath)), m_app(app) {}

void CTavrelDoc::SetDefaultSettings() {
    m_masterPortNumber = 1;
    m_slavePortNumber = 2;
    m_tcpPort = 502;
    m_serial = SerialSettings{9600, 8, 1, 0, 0, 0, 0};
    m_mode = MODE_RTU;
    m_staleSeconds = 10;
}

// The archive has no field names, so the order and the types of the fields are the format: the
// storing and loading halves must change together, and CONFIG_VERSION with them, or older files
// would be read into the wrong fields.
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
    if (!ar.Ok()) return false;
    if (fileVersion != CONFIG_VERSION) {
        // Another layout: only the reserved texts are known to mean the same.
        m_fileVersion = fileVersion;
        m_app.m_reservedText1 = std::move(reserved1);
        m_app.m_reservedText2 = std::move(reserved2);
        m_app.m_reservedText3 = std::move(reserved3);
        // The caller still gets true here, so ReadFrom reports Loaded although the settings are
        // defaults; m_fileVersion keeps the version that was found.
        SetDefaultSettings();
        return true;
    }
    int32_t master = 0, slave = 0, mode = 0, stale = 0;
    uint16_t tcpPort = 0;
    SerialSettings serial{};
    ar >> master >> slave >> tcpPort >> mode;
    ar >> serial.baudRate >> serial.dataBits >> serial.parity >> serial.stopBits >> serial.pad >>
        serial.rtsCtsFlow >> serial.dtrDsrFlow;
    ar >> stale;
    if (!ar.Ok()) return false;

    m_fileVersion = fileVersion;
    m_app.m_reservedText1 = std::move(reserved1);
    m_app.m_reservedText2 = std::move(reserved2);
    m_app.m_reservedText3 = std::move(reserved3);
    m_masterPortNumber = master;
    m_slavePortNumber = slave;
    m_tcpPort = tcpPort;
    m_mode = mode;
    m_serial = serial;
    m_staleSeconds = stale;
    return true;
}

CTavrelDoc::LoadResult CTavrelDoc::ReadFrom(const std::string& path) {
    std::vector<uint8_t> data;
    if (!ReadWholeFile(path, &data)) return LoadResult::NoFile;  // missing or unreadable
    CArchive ar = CArchive::ForLoading(std::move(data));
    return Serialize(ar) ? LoadResult::Loaded : LoadResult::EndsEarly;
}

CTavrelDoc::LoadResult CTavrelDoc::Load() { return ReadFrom(m_configPath); }

CTavrelDoc::LoadResult CTavrelDoc::OpenFile(const std::string& path) { return ReadFrom(path); }

bool CTavrelDoc::Save(std::string* error) { return SaveFile(m_configPath, error); }

bool CTavrelDoc::SaveFile(const std::string& path, std::string* error) {
    CArchive ar = CArchive::ForStoring();
    Serialize(ar);
    const std::vector<uint8_t>& bytes = ar.Data();

    auto fail = [&](int code) {
        if (error != nullptr) *error = ErrorText(code, path);
        return false;
    };

    // A new file beside the target, renamed over it only once it is whole on
    // disk: a full disk or a crash mid-write leaves the old file as it was.
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The process id separates running programs and the atomic counter separates threads and
        // calls within one. A name can still be taken by a leftover file, in which case O_EXCL
        // fails with EEXIST and the next number is tried, up to 100 times.
        temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) return fail(errno);
    }
    if (fd < 0) return fail(EEXIST);

    auto abandon = [&](int code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(code);
    };

    const WriteFunction writer = m_write ? m_write : WriteFunction(::write);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = writer(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon(errno);
        if (n == 0) return abandon(ENOSPC);  // no progress: treat as a full device
        // A write may take only part of the data: with 100 bytes to go and 60 taken, the next
        // round starts at offset 60 and asks for 40.
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        // Saved before unlink, which may overwrite errno. The descriptor is not closed a second
        // time after a failed close, so abandon is not used here.
        const int code = errno;
        ::unlink(temporary.c_str());
        return fail(code);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return fail(code);
    }
    // Make the rename itself durable; a failure here no longer endangers the old data.
    const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place by now, so the save counts as successful even if the
    // directory can't be opened or synced.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}
