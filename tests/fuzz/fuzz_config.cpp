// The configuration reader on any bytes: a file that loads must store and
// load again to the same settings and the same bytes; one that doesn't load
// must leave every setting as it was.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive.h"
#include "tavrel_doc.h"

namespace {

struct Fields {
    std::string reserved1, reserved2, reserved3, fileVersion;
    int32_t master, slave, mode, stale;
    uint16_t tcpPort;
    SerialSettings serial;
};

Fields Read(const CTavrelDoc& doc, const AppState& app) {
    return {app.m_reservedText1,    app.m_reservedText2,   app.m_reservedText3, doc.m_fileVersion,
            doc.m_masterPortNumber, doc.m_slavePortNumber, doc.m_mode,          doc.m_staleSeconds,
            doc.m_tcpPort,          doc.m_serial};
}

bool Same(const Fields& a, const Fields& b, bool withVersion) {
    return a.reserved1 == b.reserved1 && a.reserved2 == b.reserved2 && a.reserved3 == b.reserved3 &&
           (!withVersion || a.fileVersion == b.fileVersion) && a.master == b.master &&
           a.slave == b.slave && a.mode == b.mode && a.stale == b.stale && a.tcpPort == b.tcpPort &&
           std::memcmp(&a.serial, &b.serial, sizeof a.serial) == 0;
}

std::vector<uint8_t> Store(CTavrelDoc& doc) {
    CArchive ar = CArchive::ForStoring();
    doc.Serialize(ar);
    return ar.Data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AppState app;
    CTavrelDoc doc(app, "/nonexistent/tavrel-fuzz.cfg");
    const Fields before = Read(doc, app);
    CArchive in = CArchive::ForLoading(std::vector<uint8_t>(data, data + size));
    if (!doc.Serialize(in)) {
        if (!Same(Read(doc, app), before, true)) std::abort();  // a short file changes nothing
        return 0;
    }
    const Fields loaded = Read(doc, app);
    if (loaded.fileVersion != CONFIG_VERSION && !Same(
                                                    loaded,
                                                    [&] {
                                                        Fields defaults = before;
                                                        defaults.reserved1 = loaded.reserved1;
                                                        defaults.reserved2 = loaded.reserved2;
                                                        defaults.reserved3 = loaded.reserved3;
                                                        return defaults;
                                                    }(),
                                                    false))
        std::abort();  // another version keeps only the reserved texts

    const std::vector<uint8_t> stored = Store(doc);
    AppState app2;
    CTavrelDoc doc2(app2, "/nonexistent/tavrel-fuzz.cfg");
    CArchive again = CArchive::ForLoading(stored);
    if (!doc2.Serialize(again) || again.Remaining() != 0) std::abort();
    const Fields reloaded = Read(doc2, app2);
    if (reloaded.fileVersion != CONFIG_VERSION) std::abort();
    if (!Same(loaded, reloaded, loaded.fileVersion == CONFIG_VERSION)) std::abort();
    if (Store(doc2) != stored) std::abort();
    return 0;
}
