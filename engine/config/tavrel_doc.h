// The configuration document and its file tavrel.cfg.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app_state.h"
#include "archive.h"
#include "kestrix.h"

constexpr const char* CONFIG_VERSION = "1.02";

// Field by field, the pad byte included: tavrel.cfg stores all of it.
constexpr bool operator==(const SerialSettings& a, const SerialSettings& b) {
    return a.baudRate == b.baudRate && a.dataBits == b.dataBits && a.parity == b.parity &&
           a.stopBits == b.stopBits && a.pad == b.pad && a.rtsCtsFlow == b.rtsCtsFlow &&
           a.dtrDsrFlow == b.dtrDsrFlow;
}

// Every setting that tavrel.cfg holds after its version text, with its
// default: one value, copied, reset and compared whole. The members carry the
// document's names, since the document is made of them.
struct DocumentSettings {
    int32_t m_masterPortNumber = 1;
    int32_t m_slavePortNumber = 2;
    uint16_t m_tcpPort = 502;
    SerialSettings m_serial{9600, 8, 1, 0, 0, 0, 0};  // odd parity, one stop bit
    int32_t m_mode = MODE_RTU;
    int32_t m_staleSeconds = 10;

    bool operator==(const DocumentSettings&) const = default;
};

// Where the settings of a run without FILE are read from and saved to.
struct ConfigPlace {
    std::string path;      // saved here
    std::string readPath;  // read from here: path, or the old file beside the program
    // The folder of path is made (0700) when saving, as the user's own.
    bool userFolder = false;
};

// What the choice depends on, gathered by DefaultConfigPlace().
struct ConfigPlaceFacts {
    std::string exeDir;           // the program's folder, ending in '/'
    bool exeDirWritable = false;  // by this user
    std::string xdgConfigHome;    // $XDG_CONFIG_HOME; empty when unset
    std::string home;             // $HOME, else the password database's; may be empty
    std::function<bool(const std::string&)> exists;
};

// The settings are the document's own members (doc.m_mode), as every user of
// the document reads and assigns them; Settings() is the same fields as one value.
class CTavrelDoc : public DocumentSettings {
public:
    // Sets the defaults; configPath empty means DefaultConfigPlace().
    explicit CTavrelDoc(AppState& app, std::string configPath = {});
    // Reads place.readPath, saves to place.path.
    CTavrelDoc(AppState& app, ConfigPlace place);

    DocumentSettings& Settings() { return *this; }
    const DocumentSettings& Settings() const { return *this; }

    // NoFile: missing or unreadable, the defaults stay. EndsEarly: the file
    // ends before its items, or is no regular file (a device, FIFO or
    // directory), or is longer than any configuration can be.
    enum class LoadResult { Loaded, NoFile, EndsEarly };
    // Start-up load of m_configPath, after removing the temporary files that
    // saves of ended processes left beside it. EndsEarly: "Failed to create
    // empty document.".
    LoadResult Load();
    // Writes m_configPath through a temporary file renamed over the old one.
    // A link is followed and its target saved; a replaced file keeps its mode
    // and owner. A file without a write bit, or that this user may not write,
    // is refused (root included). When the directory refuses the temporary
    // file, or the owner can't be kept, the file is rewritten in place.
    bool Save(std::string* error);
    // Whether Save() looks bound to fail, foreseen without writing: a file
    // or folder this user may not write, a read-only file system. False and
    // the reason as Save() would give it; true when it may succeed.
    bool CanSave(std::string* error) const;
    // Open and Save of a file the user picked, by the same rules as Load's
    // reading and Save; m_configPath is not changed.
    LoadResult OpenFile(const std::string& path);
    bool SaveFile(const std::string& path, std::string* error);

    // Both directions; false when a load ran past the end of the data.
    bool Serialize(CArchive& ar);

    // Seam for tests: replaces ::write while saving (e.g. to simulate a full disk).
    using WriteFunction = std::function<ssize_t(int fd, const void* bytes, size_t count)>;
    void SetWriteFunction(WriteFunction write) { m_write = std::move(write); }
    // Seam for tests: replaces ::read while loading (e.g. to count what a load reads).
    using ReadFunction = std::function<ssize_t(int fd, void* bytes, size_t count)>;
    void SetReadFunction(ReadFunction read) { m_read = std::move(read); }

    std::string m_version = CONFIG_VERSION;
    std::string m_fileVersion;
    std::string m_configPath;
    // Where Load() reads: m_configPath, or an older file it replaces.
    std::string m_readPath;

private:
    LoadResult ReadFrom(const std::string& path);

    AppState& m_app;
    bool m_makeFolder = false;
    WriteFunction m_write;
    ReadFunction m_read;
};

// tavrel.cfg beside the program while its folder is the user's to write and
// outside /usr (a build tree, a folder of one's own); else
// $XDG_CONFIG_HOME/tavrel/tavrel.cfg, ~/.config/... when that is unset or not
// absolute. There, the file beside the program is read while only that one
// exists. Without any home, beside the program.
ConfigPlace ChooseConfigPlace(const ConfigPlaceFacts& facts);
// The place for this process: /proc/self/exe, access(2), the environment.
ConfigPlace DefaultConfigPlace();
// The same choice for the program in exeDir (ending in '/'), as its runs by
// this user would make it: for a program that reads another one's settings.
ConfigPlace ConfigPlaceOf(const std::string& exeDir);
// DefaultConfigPlace().path: the one place every program of the project
// saves its settings to.
std::string DefaultConfigPath();
