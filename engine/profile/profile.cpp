/*
 * Reads a YAML profile into a checked Profile of devices and their named points. LoadProfile reads
 * the file and hands its text to ParseProfile, which loads the YAML and lets ReadProfile,
 * ReadDevice and ReadPoint walk down the tree. A failed check on a node throws a Refusal with the
 * node's place; ParseProfile catches it and makes it one error text, so the first failure ends the
 * reading and no half-read profile comes out. The lookups, counts and labels work on a finished
 * Profile or its parts.
 */
#include "profile.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <utility>

namespace profile {

namespace {

// The most a profile file may be: far past any line's points, short of
// what would hold up a start.
constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;
// ReadDevice narrows the number to uint8_t after this range check, so the upper bound must stay
// within 255.
constexpr int kMinDevice = 1, kMaxDevice = 247;
constexpr int kMaxAddress = 65535;
constexpr int kMaxBit = 15;
// Another room publishes a device's state on this level beside its points.
constexpr std::string_view kReservedPointName = "availability";

// A check that failed, at a place in the file.
struct Refusal {
    YAML::Mark mark;
    std::string what;
};

// Never returns, so callers can use what they checked right after it, and ChoiceOf can end in it
// without a value.
[[noreturn]] void Refuse(const YAML::Node& node, std::string what) {
    throw Refusal{node.Mark(), std::move(what)};
}

std::string Where(const std::string& fileName, const YAML::Mark& mark) {
    // yaml-cpp counts from 0; a mark of -1 is "unknown", which reads as the start.
    return fileName + ":" + std::to_string(std::max(mark.line, 0) + 1) + ":" +
           std::to_string(std::max(mark.column, 0) + 1);
}

// ChoiceOf matches against these lists, case and all, and Choices prints them in its message, so a
// new entry shows up in both. TableName reads this first one backwards, from value to name.
const std::pair<std::string_view, Table> kTables[] = {
    {"coil", Table::Coil},
    {"discrete", Table::Discrete},
    {"holding", Table::Holding},
    {"input", Table::Input},
};
const std::pair<std::string_view, ValueType> kTypes[] = {
    {"bool", ValueType::Bool},     {"uint16", ValueType::Uint16}, {"int16", ValueType::Int16},
    {"uint32", ValueType::Uint32}, {"int32", ValueType::Int32},   {"float32", ValueType::Float32},
    {"uint64", ValueType::Uint64}, {"int64", ValueType::Int64},   {"float64", ValueType::Float64},
};
const std::pair<std::string_view, WordOrder> kOrders[] = {
    {"ABCD", WordOrder::ABCD},
    {"CDAB", WordOrder::CDAB},
    {"BADC", WordOrder::BADC},
    {"DCBA", WordOrder::DCBA},
};

template <typename T, size_t N>
std::string Choices(const std::pair<std::string_view, T> (&choices)[N]) {
    std::string text;
    for (size_t i = 0; i < N; ++i) {
        // Gives "coil, discrete, holding or input".
        if (i != 0) text += i + 1 == N ? " or " : ", ";
        text += choices[i].first;
    }
    return text;
}

// The reference points into the node's own data, so the node must outlive its use. A key with
// nothing after it is null, not a scalar, and is refused here.
const std::string& ScalarOf(const YAML::Node& node, std::string_view key) {
    if (!node.IsScalar()) Refuse(node, std::string(key) + " must be a single value");
    return node.Scalar();
}

template <typename T, size_t N>
T ChoiceOf(const YAML::Node& node, std::string_view key,
           const std::pair<std::string_view, T> (&choices)[N]) {
    const std::string& text = ScalarOf(node, key);
    for (const auto& [name, value] : choices)
        if (text == name) return value;
    Refuse(node, std::string(key) + " must be " + Choices(choices) + ", not \"" + text + "\"");
}

int WholeOf(const YAML::Node& node, std::string_view key, int lo, int hi) {
    const std::string& text = ScalarOf(node, key);
    int value = 0;
    // from_chars stops at the first character it can't use, so the check of end is what refuses
    // "12x", "1.5" and "0x10". ec catches numbers too big for an int, and lo and hi are both
    // allowed.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < lo ||
        value > hi)
        Refuse(node, std::string(key) + " must be a whole number from " + std::to_string(lo) +
                         " to " + std::to_string(hi) + ", not \"" + text + "\"");
    return value;
}

double NumberOf(const YAML::Node& node, std::string_view key) {
    const std::string& text = ScalarOf(node, key);
    const char* first = text.data();
    // from_chars takes no leading plus, so "+0.5" is read from the 0 on.
    if (!text.empty() && text.front() == '+') ++first;
    double value = 0;
    // It does take "inf" and "nan", which the isfinite check below turns away.
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value))
        Refuse(node, std::string(key) + " must be a number, not \"" + text + "\"");
    return value;
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

std::string NameOf(const YAML::Node& node, std::string_view key) {
    const std::string& text = ScalarOf(node, key);
    // DeviceLabel shows a device without a name as its number, so a device named "7" could pass
    // for an unnamed device 7. Names such as "7a" are fine.
    const bool allDigits =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (text.empty() || !std::all_of(text.begin(), text.end(), IsNameChar) || allDigits)
        Refuse(node, std::string(key) +
                         " must be letters, digits, _ and -, and not all digits, not \"" + text +
                         "\"");
    return text;
}

bool IsUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length of the sequence: "°" is C2 B0 in hex, where C2 announces
        // two bytes and B0 has the 10 top bits of a following byte.
        const size_t n = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xe  ? 3
                         : (c >> 3) == 0x1e ? 4
                                            : 0;
        // A length of 0 is a byte that can't begin a character; the other test catches a sequence
        // cut off by the end of the text.
        if (n == 0 || i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string UnitOf(const YAML::Node& node) {
    // The bytes are compared as unsigned: where char is signed, those of "°" are negative and
    // would count as control characters.
    const std::string& text = ScalarOf(node, "unit");
    // Free text, but on one line: it is printed inside a line of output.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        Refuse(node, "unit must not hold control characters");
    if (!IsUtf8(text)) Refuse(node, "unit must be UTF-8 text");
    return text;
}

// The mapping's entries by key, each key once and among the allowed.
std::map<std::string, YAML::Node> Entries(const YAML::Node& node, std::string_view what,
                                          std::initializer_list<std::string_view> allowed) {
    if (!node.IsMap()) Refuse(node, std::string(what) + " must be a mapping of keys to values");
    std::map<std::string, YAML::Node> entries;
    for (const auto& entry : node) {
        const YAML::Node& key = entry.first;
        if (!key.IsScalar()) Refuse(key, "a key must be a plain name");
        const std::string& name = key.Scalar();
        // A misspelt key is refused along with the list of known ones; ignored, it would quietly
        // leave a default in place.
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            std::string list;
            for (const std::string_view a : allowed)
                list += (list.empty() ? "" : ", ") + std::string(a);
            Refuse(key, "unknown key \"" + name + "\" in " + std::string(what) +
                            " (known: " + list + ")");
        }
        // emplace keeps the first entry and reports the second, so the error points at the repeat.
        if (!entries.emplace(name, entry.second).second) Refuse(key, name + " is given twice");
    }
    return entries;
}

// The result refers into entries, which must outlive it. An absent key has no place of its own, so
// the error points at the mapping that needs it.
const YAML::Node& Required(const std::map<std::string, YAML::Node>& entries, const YAML::Node& node,
                           std::string_view what, const std::string& key) {
    const auto it = entries.find(key);
    if (it == entries.end()) Refuse(node, std::string(what) + " needs " + key);
    return it->second;
}

bool IsBitTable(Table table) { return table == Table::Coil || table == Table::Discrete; }

// The order of the steps matters: the table decides the default type, and the type decides whether
// order, bit, scale and offset are allowed at all.
NamedPoint ReadPoint(const YAML::Node& node) {
    const auto entries =
        Entries(node, "a point",
                {"name", "table", "address", "type", "order", "scale", "offset", "unit", "bit"});
    NamedPoint p;
    p.name = NameOf(Required(entries, node, "a point", "name"), "name");
    if (p.name == kReservedPointName)
        Refuse(entries.at("name"),
               "\"" + std::string(kReservedPointName) +
                   "\" is kept for the device's own state: choose another name");
    p.table = ChoiceOf(Required(entries, node, "a point", "table"), "table", kTables);
    p.address = static_cast<uint16_t>(
        WholeOf(Required(entries, node, "a point", "address"), "address", 0, kMaxAddress));
    const auto has = [&](const char* key) { return entries.count(key) != 0; };
    // Without a type, a coil or discrete input is a bool and a register a uint16.
    p.type = IsBitTable(p.table) ? ValueType::Bool : ValueType::Uint16;
    if (has("type")) {
        const YAML::Node& type = entries.at("type");
        p.type = ChoiceOf(type, "type", kTypes);
        if (IsBitTable(p.table) && p.type != ValueType::Bool)
            Refuse(type, "a " + std::string(TableName(p.table)) + " holds only bool");
    }
    const int words = WordCount(p.type);
    // A float64 takes four registers: at 65532 it ends on 65535 and fits, at 65533 it would need
    // 65536.
    if (p.address + words - 1 > kMaxAddress)
        Refuse(entries.at("address"), "a " + std::to_string(16 * words) + "-bit value at address " +
                                          std::to_string(p.address) + " runs past 65535");
    if (has("order")) {
        const YAML::Node& order = entries.at("order");
        // Also keeps a byte-swapping order off 16-bit values, which AssembleWords would otherwise
        // swap as well.
        if (words == 1) Refuse(order, "order is for 32- and 64-bit values only");
        p.order = ChoiceOf(order, "order", kOrders);
    }
    if (has("bit")) {
        const YAML::Node& bit = entries.at("bit");
        if (IsBitTable(p.table))
            Refuse(bit, "bit is for a bool of a register, not of a coil or discrete input");
        if (p.type != ValueType::Bool) Refuse(bit, "bit is for a bool only");
        p.bit = WholeOf(bit, "bit", 0, kMaxBit);
    }
    for (const char* key : {"scale", "offset"}) {
        // Of the two keys just scale begins with 's', which is how the assignment below picks its
        // field. A third key here would need another way to choose.
        if (!has(key)) continue;
        // DecodePoint uses neither for a bool, so a given one would have no effect.
        if (p.type == ValueType::Bool)
            Refuse(entries.at(key), std::string(key) + " is for numbers, not bool");
        (key[0] == 's' ? p.scale : p.offset) = NumberOf(entries.at(key), key);
    }
    if (has("unit")) p.unit = UnitOf(entries.at("unit"));
    return p;
}

// Two values of more than one register that share one can't both be meant.
void CheckOverlaps(const NamedDevice& device, const std::vector<YAML::Node>& nodes) {
    // Single-register points are left out: two bits of one register, or a uint16 over half of a
    // uint32, may share it.
    std::vector<size_t> wide;
    for (size_t i = 0; i < device.points.size(); ++i)
        if (WordCount(device.points[i].type) > 1) wide.push_back(i);
    // Once sorted by table and address, comparing neighbours is enough: if no value reaches into
    // the next one, it can't reach any further one.
    std::stable_sort(wide.begin(), wide.end(), [&](size_t a, size_t b) {
        const NamedPoint &pa = device.points[a], &pb = device.points[b];
        return std::make_pair(pa.table, pa.address) < std::make_pair(pb.table, pb.address);
    });
    for (size_t k = 1; k < wide.size(); ++k) {
        const NamedPoint& before = device.points[wide[k - 1]];
        const NamedPoint& p = device.points[wide[k]];
        // A uint32 at 10 covers 10 and 11, so a wide value at 12 passes and one at 11 is refused.
        if (before.table != p.table || before.address + WordCount(before.type) <= p.address)
            continue;
        // The entries of wide are positions in the file's list, so the larger one was written
        // later, and the error points there.
        const size_t later = std::max(wide[k - 1], wide[k]);
        const NamedPoint& other = device.points[later == wide[k] ? wide[k - 1] : wide[k]];
        Refuse(nodes[later], device.points[later].name + " shares a register with " + other.name +
                                 " (" + std::string(TableName(p.table)) + " " +
                                 std::to_string(p.address) + ")");
    }
}

NamedDevice ReadDevice(const YAML::Node& node) {
    const auto entries = Entries(node, "a device", {"device", "name", "points"});
    NamedDevice d;
    d.device = static_cast<uint8_t>(
        WholeOf(Required(entries, node, "a device", "device"), "device", kMinDevice, kMaxDevice));
    if (const auto it = entries.find("name"); it != entries.end())
        d.name = NameOf(it->second, "name");
    const auto points = entries.find("points");
    // A device with no points, or with an empty points key, is allowed and may serve just to give
    // a name.
    if (points == entries.end() || points->second.IsNull()) return d;
    if (!points->second.IsSequence()) Refuse(points->second, "points must be a list");
    // Kept in step with d.points, index for index, so that CheckOverlaps can find the place of a
    // point in the file.
    std::vector<YAML::Node> nodes;
    std::set<std::string> names;
    for (const YAML::Node& point : points->second) {
        d.points.push_back(ReadPoint(point));
        nodes.push_back(point);
        // Names need to be unique only within their device, as a topic carries the device's label
        // before the point's name.
        if (!names.insert(d.points.back().name).second)
            Refuse(point, "point " + d.points.back().name + " is named twice in device " +
                              std::to_string(d.device));
    }
    // Needs the whole list, since a point may overlap one written long before it.
    CheckOverlaps(d, nodes);
    return d;
}

Profile ReadProfile(const YAML::Node& root) {
    // Checked ahead of Entries to give a message of its own. An empty file loads as null and ends
    // here.
    if (!root.IsMap()) Refuse(root, "a profile must be a YAML mapping with devices");
    const auto entries = Entries(root, "the profile", {"devices"});
    const YAML::Node& devices = Required(entries, root, "the profile", "devices");
    std::vector<NamedDevice> read;
    // A devices key with nothing after it gives a profile without devices, whereas leaving the key
    // out is an error.
    if (devices.IsNull()) return Profile(std::move(read));
    if (!devices.IsSequence()) Refuse(devices, "devices must be a list");
    std::set<int> numbers;
    std::set<std::string> names;
    for (const YAML::Node& device : devices) {
        read.push_back(ReadDevice(device));
        const NamedDevice& d = read.back();
        // Find returns the first device with a number, so a second one would never be found.
        if (!numbers.insert(d.device).second)
            Refuse(device, "device " + std::to_string(d.device) + " is given twice");
        // Two devices of one name would publish under the same topic level. Devices without a name
        // are told apart by number and so skip this test.
        if (!d.name.empty() && !names.insert(d.name).second)
            Refuse(device, "device name " + d.name + " is given twice");
    }
    return Profile(std::move(read));
}

}  // namespace

int WordCount(ValueType type) {
    switch (type) {
        case ValueType::Uint32:
        case ValueType::Int32:
        case ValueType::Float32: return 2;
        case ValueType::Uint64:
        case ValueType::Int64:
        case ValueType::Float64: return 4;
        // Bool and the 16-bit types. A new wide type must be added above, or it would be read from
        // its first word alone.
        default: return 1;
    }
}

std::string_view TableName(Table table) {
    for (const auto& [name, value] : kTables)
        if (value == table) return name;
    // Reached just for a value that kTables doesn't list.
    return "";
}

const NamedDevice* Profile::Find(uint8_t device) const {
    // The pointer leads into m_devices and is good only as long as this Profile and its list stay
    // in place.
    for (const NamedDevice& d : m_devices)
        if (d.device == device) return &d;
    return nullptr;
}

std::string Profile::DeviceName(uint8_t device) const {
    const NamedDevice* d = Find(device);
    // An unknown device and one without a name both give an empty string; Find tells them apart.
    return d == nullptr ? std::string() : d->name;
}

size_t Profile::PointCount() const {
    size_t n = 0;
    for (const NamedDevice& d : m_devices) n += d.points.size();
    return n;
}

std::string DeviceLabel(const NamedDevice& device) {
    return device.name.empty() ? std::to_string(device.device) : device.name;
}

std::optional<Profile> ParseProfile(std::string_view text, const std::string& fileName,
                                    std::string& error) {
    try {
        // On success error is left as it was, so callers must go by the returned optional.
        return ReadProfile(YAML::Load(std::string(text)));
    } catch (const Refusal& refusal) {
        // Refusal doesn't derive from std::exception, so without a handler of its own it would
        // escape all the others.
        error = Where(fileName, refusal.mark) + ": " + refusal.what;
    } catch (const YAML::Exception& e) {
        // Comes before std::exception, which is a base of it, because only here is the mark at
        // hand to name the place.
        error = Where(fileName, e.mark) + ": " + e.msg;
    } catch (const std::exception& e) {
        error = fileName + ": " + e.what();
    }
    return std::nullopt;
}

std::optional<Profile> LoadProfile(const std::string& path, std::string& error) {
    // Binary mode passes the bytes on as they are, with no translation of line ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot read: " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    // The last read is usually short and fails, yet its bytes count: a file of 70000 bytes comes
    // as 65536 and then 4464, and the next read gets 0 and ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        // Tested after each piece, so an oversized file is given up at most one buffer past the
        // limit instead of being read whole.
        if (text.size() > kMaxFileBytes) {
            error = path + ": larger than " + std::to_string(kMaxFileBytes / (1024 * 1024)) + " MB";
            return std::nullopt;
        }
    }
    // Tells a real read error from the plain end of the file, which ends the loop in the same way.
    if (in.bad()) {
        error = path + ": cannot read: " + std::strerror(errno);
        return std::nullopt;
    }
    return ParseProfile(text, path, error);
}

}  // namespace profile
