// One pass over the listing for the lines the library's records leave out,
// split and read as the library splits its own lines.

#include "cli/device/structure.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <new>
#include <utility>

#include "base/number.h"
#include "base/paths.h"
#include "cli/device/sysfs.h"
#include "internal/listing.h"
#include "internal/token_list.h"
#include "vexousb.h"

namespace vexocli {

namespace {

using vexousb::TokenList;

// The value after `key` on the split line, or null.
const char *Value(const TokenList &tokens, const char *key) { return SzVEXOUSBIGetValue(tokens.get(), key); }

int Decimal(const TokenList &tokens, const char *key) {
    const char *value = Value(tokens, key);
    return value == nullptr ? 0 : vexobase::ParseDecimal(value);
}

int Hex(const TokenList &tokens, const char *key) {
    const char *value = Value(tokens, key);
    return value == nullptr ? 0 : vexobase::ParseHex(value);
}

std::string Text(const TokenList &tokens, const char *key) {
    const char *value = Value(tokens, key);
    return value == nullptr ? "" : value;
}

// The piece after the piece after `key`: the name in parentheses of
// "Ad=81(I)" or "Atr=02(Bulk)".
std::string Second(const TokenList &tokens, const char *key) {
    const STR_LIST *list = tokens.get();
    for (int i = 0; i + 2 < list->nItem; ++i)
        if (strcmp(list->pszItem[i], key) == 0) return list->pszItem[i + 2];
    return "";
}

// Whether the line's prefix carries the mark: "C:*", "I:*".
bool Marked(const char *line) { return line[1] == ':' && line[2] == '*'; }

void TakeTopology(const TokenList &tokens, Structure *s) {
    Block block;
    block.bus = Decimal(tokens, "Bus");
    block.level = Decimal(tokens, "Lev");
    block.parentNumber = Decimal(tokens, "Prnt");
    block.port = Decimal(tokens, "Port");
    block.devNum = Decimal(tokens, "Dev#");
    block.speed = Text(tokens, "Spd");
    block.maxChildren = Decimal(tokens, "MxCh");
    s->blocks.push_back(std::move(block));
}

void TakeDescriptor(const TokenList &tokens, Block *b) {
    b->hasDescriptor = true;
    b->usbVersion = Text(tokens, "Ver");
    b->cls = Hex(tokens, "Cls");
    b->subClass = Hex(tokens, "Sub");
    b->protocol = Hex(tokens, "Prot");
    b->maxPacket0 = Decimal(tokens, "MxPS");
    b->configurationCount = Decimal(tokens, "#Cfgs");
}

void TakeConfiguration(const char *line, const TokenList &tokens, Block *b) {
    Configuration c;
    c.active = Marked(line);
    c.interfaceCount = Decimal(tokens, "#Ifs");
    c.number = Decimal(tokens, "Cfg#");
    c.attributes = Hex(tokens, "Atr");
    c.maxPower = Text(tokens, "MxPwr");
    b->configurations.push_back(std::move(c));
}

void TakeAssociation(const TokenList &tokens, Block *b) {
    if (b->configurations.empty()) return;
    b->configurations.back().associations.push_back({Decimal(tokens, "FirstIf#"), Decimal(tokens, "IfCount"),
                                                     Hex(tokens, "Cls"), Hex(tokens, "Sub"), Hex(tokens, "Prot")});
}

// The driver of an I line as the kernel prints it: the rest of the line
// after "Driver=" (a name may hold blanks), without its line end; "none" for
// "(none)".  A line without the key keeps the library's reading.
std::string WholeDriver(const char *line, const char *libraryReading) {
    const char *key = strstr(line, " Driver=");
    if (key == nullptr) return libraryReading;
    std::string name(key + 8, strcspn(key + 8, "\n"));
    return name == "(none)" ? "none" : name;
}

void TakeSetting(const char *line, TokenList &tokens, Block *b) {
    Setting s;
    char driver[USB_DEV_TEXT_SIZE] = {};
    const vexousb::InterfaceClass cls = vexousb::ReadInterface(tokens.get(), driver);
    s.current = Marked(line);
    s.interface = Decimal(tokens, "If#");
    s.alternate = Decimal(tokens, "Alt");
    s.endpointCount = Decimal(tokens, "#EPs");
    s.cls = cls.ifClass;
    s.subClass = cls.ifSubClass;
    s.protocol = Hex(tokens, "Prot");
    s.driver = WholeDriver(line, driver);
    if (b->configurations.empty()) {  // a listing without C lines
        b->configurations.emplace_back();
        b->configurations.back().listed = false;
    }
    std::vector<Interface> &interfaces = b->configurations.back().interfaces;
    for (Interface &i : interfaces) {
        if (i.number == s.interface) {
            i.settings.push_back(std::move(s));
            return;
        }
    }
    interfaces.push_back(Interface{s.interface, {std::move(s)}});
}

void TakeEndpoint(const TokenList &tokens, Block *b) {
    if (b->configurations.empty() || b->configurations.back().interfaces.empty()) return;
    Setting &s = b->configurations.back().interfaces.back().settings.back();
    Endpoint e;
    e.address = Hex(tokens, "Ad");
    e.direction = Second(tokens, "Ad");
    e.attributes = Hex(tokens, "Atr");
    e.type = Second(tokens, "Atr");
    e.maxPacket = Decimal(tokens, "MxPS");
    e.interval = Text(tokens, "Ivl");
    s.endpoints.push_back(std::move(e));
}

void TakeStrings(const TokenList &tokens, Block *b) {
    if (const char *v = Value(tokens, "Manufacturer")) b->manufacturer = v;
    if (const char *v = Value(tokens, "Product")) b->productName = v;
    if (const char *v = Value(tokens, "SerialNumber")) b->serial = v;
}

// One line of the listing; lines before the first T line and lines of
// other kinds are passed over.
void TakeLine(char *line, TokenList &tokens, Structure *s) {
    tokens.Clear();
    const char kind = line[0];
    if (kind == 'S') {
        if (s->blocks.empty()) return;
        const vexousb::SplitLine split = vexousb::SplitListingLine(line, tokens, vexousb::Dialect::OneDevice);
        if (split.noMemory) throw std::bad_alloc();
        if (split.kind == vexousb::LineKind::String) TakeStrings(tokens, &s->blocks.back());
        return;
    }
    if (kind != 'T' && kind != 'D' && kind != 'P' && kind != 'C' && kind != 'A' && kind != 'I' && kind != 'E') return;
    const int pieces = vexousb::SplitWholeLine(line, tokens);
    if (pieces < 0) throw std::bad_alloc();
    if (pieces == 0) return;
    if (kind == 'T') return TakeTopology(tokens, s);
    if (s->blocks.empty()) return;
    Block &b = s->blocks.back();
    switch (kind) {
        case 'D':
            return TakeDescriptor(tokens, &b);
        case 'P':
            b.vendor = Hex(tokens, "Vendor");
            b.product = Hex(tokens, "ProdID");
            b.revision = Text(tokens, "Rev");
            return;
        case 'C':
            return TakeConfiguration(line, tokens, &b);
        case 'A':
            return TakeAssociation(tokens, &b);
        case 'I':
            return TakeSetting(line, tokens, &b);
        default:
            return TakeEndpoint(tokens, &b);
    }
}

using Key = std::pair<int, int>;  // bus, device number

// The block with device number `number` on `bus` that `fits`, nearest to
// block i: the nearest one listed before it, else the first after; -1 when
// none.
int Nearest(const std::map<Key, std::vector<size_t>> &byNumber, int bus, int number, size_t i,
            const std::function<bool(size_t)> &fits) {
    auto found = byNumber.find({bus, number});
    if (found == byNumber.end()) return -1;
    const std::vector<size_t> &at = found->second;  // ascending
    const auto split = std::lower_bound(at.begin(), at.end(), i);
    for (auto j = split; j != at.begin();)
        if (fits(*--j)) return static_cast<int>(*j);
    for (auto j = split; j != at.end(); ++j)
        if (*j != i && fits(*j)) return static_cast<int>(*j);
    return -1;
}

// How far up the chain of Prnt= numbers a loop is looked for: a bus nests
// seven tiers, and a listing may be crafted with any number of devices.
constexpr size_t kMaxChain = 16;

// What keeps block i from having a parent when no block with its Prnt=
// number sits on its bus one level up.
ParentFault FindFault(const std::vector<Block> &blocks, const std::map<Key, std::vector<size_t>> &byNumber, size_t i,
                      int *level) {
    const Block &b = blocks[i];
    if (b.parentNumber == b.devNum) return ParentFault::Self;
    const int named = Nearest(byNumber, b.bus, b.parentNumber, i, [](size_t) { return true; });
    if (named < 0) return ParentFault::Absent;
    *level = blocks[static_cast<size_t>(named)].level;
    // The named device is not one level up; a loop is the likelier cause.
    size_t at = static_cast<size_t>(named);
    for (size_t step = 0; step < kMaxChain; ++step) {
        const Block &up = blocks[at];
        if (up.level <= 0 || up.parentNumber == up.devNum) break;
        if (up.parentNumber == b.devNum) return ParentFault::Loop;
        const int next = Nearest(byNumber, up.bus, up.parentNumber, at, [](size_t) { return true; });
        if (next < 0) break;
        at = static_cast<size_t>(next);
    }
    return ParentFault::Level;
}

// Parents by Prnt=: of the blocks with that number on the bus one level up,
// the nearest one listed before, else the first after.  A level that must
// fall by one at each step leaves no cycle.
void FindParents(std::vector<Block> *blocks) {
    std::map<Key, std::vector<size_t>> byNumber;
    for (size_t i = 0; i < blocks->size(); ++i) byNumber[{(*blocks)[i].bus, (*blocks)[i].devNum}].push_back(i);
    for (size_t i = 0; i < blocks->size(); ++i) {
        Block &b = (*blocks)[i];
        if (b.level <= 0) continue;
        b.parent =
            Nearest(byNumber, b.bus, b.parentNumber, i, [&](size_t j) { return (*blocks)[j].level == b.level - 1; });
        b.parentMissing = b.parent < 0;
        if (b.parentMissing) b.parentFault = FindFault(*blocks, byNumber, i, &b.parentLevel);
    }
}

constexpr int kMaxPorts = 6;

// Port paths, parents before children: by level, each level's paths made
// from the one above.
void MakePortPaths(std::vector<Block> *blocks) {
    std::vector<size_t> order(blocks->size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return (*blocks)[a].level < (*blocks)[b].level; });
    for (size_t i : order) {
        Block &b = (*blocks)[i];
        if (b.level <= 0) {
            b.portPath = "usb" + std::to_string(b.bus);
            continue;
        }
        if (b.parent < 0) continue;
        const Block &up = (*blocks)[static_cast<size_t>(b.parent)];
        // A bus has at most six ports on the way from its root hub to a
        // device: a path that would be longer names nothing.
        if (up.portPath.empty() || b.level > kMaxPorts) continue;
        const std::string port = std::to_string(static_cast<long long>(b.port) + 1);
        b.portPath = up.level <= 0 ? std::to_string(b.bus) + "-" + port : up.portPath + "." + port;
    }
}

}  // namespace

const Setting &Interface::Current() const {
    for (const Setting &s : settings)
        if (s.current) return s;
    return settings.front();
}

const Configuration *Block::Active() const {
    for (const Configuration &c : configurations)
        if (c.active) return &c;
    return configurations.size() == 1 && !configurations.front().listed ? &configurations.front() : nullptr;
}

int Block::DeviceClass() const {
    if (hasDescriptor && cls != 0) return cls;
    const Configuration *active = Active();
    if (active == nullptr || active->interfaces.empty()) return cls;
    for (const Interface &i : active->interfaces) {
        const Setting &s = i.Current();
        if (s.Bound()) return s.cls;
    }
    return active->interfaces.front().Current().cls;
}

namespace {

// The one-device reader's view of the lines: its dialect's topology and
// interface lines, with the device of the block open since the last
// topology line.  As that reader, a block ends at an interface line.
class OneByOne {
public:
    explicit OneByOne(std::set<std::pair<int, int>> *found) : found_(found) {}
    bool ok() const { return tokens_.ok(); }

    // Before the structure's own reading of the line: T and I lines are
    // split whole and left as they are.
    void Take(char *line) {
        if (line[0] != 'T' && line[0] != 'I') return;
        tokens_.Clear();
        const vexousb::SplitLine split = vexousb::SplitListingLine(line, tokens_, vexousb::Dialect::OneDevice);
        if (split.noMemory) throw std::bad_alloc();
        if (split.kind == vexousb::LineKind::Topology) {
            USB_DEV_INFO device{};
            vexousb::ReadTopology(tokens_.get(), &device);
            open_ = {device.bus, device.devNum};
            blockOpen_ = true;
        } else if (split.kind == vexousb::LineKind::Interface) {
            End();
        }
    }
    void End() {
        if (blockOpen_) found_->insert(open_);
        blockOpen_ = false;
    }

private:
    TokenList tokens_;
    std::set<std::pair<int, int>> *found_;
    std::pair<int, int> open_;
    bool blockOpen_ = false;
};

}  // namespace

Structure ReadStructure() {
    struct Lines : LineSink {
        TokenList tokens;
        Structure *structure;
        OneByOne *oneByOne;
        void Take(char *line, size_t) override {
            oneByOne->Take(line);
            TakeLine(line, tokens, structure);
        }
    };
    Structure structure;
    OneByOne oneByOne(&structure.foundOneByOne);
    Lines lines;
    if (!lines.tokens.ok() || !oneByOne.ok()) throw std::bad_alloc();
    lines.structure = &structure;
    lines.oneByOne = &oneByOne;
    structure.problem = ReadLines(vexobase::kListingPath, &lines);
    oneByOne.End();
    FindParents(&structure.blocks);
    MakePortPaths(&structure.blocks);
    ReadSysfsFacts(&structure);
    return structure;
}

}  // namespace vexocli
