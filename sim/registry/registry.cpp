#include "sim/registry/registry.h"

#include "sim/observe/log_format.h"
#include "sim/machine.h"
#include "sim/base/text.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Key handles live in a range of their own, apart from kernel handles and
// the predefined keys, and are never reused.
constexpr uintptr_t kFirstKeyHandle = 0x20000004;
constexpr uintptr_t kKeyHandleStep = 4;

std::vector<std::u16string_view> splitPath(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

std::u16string stringOf(const std::vector<uint8_t>& data) {
    std::u16string text(data.size() / 2, u'\0');
    if (!text.empty()) {
        std::memcpy(&text[0], data.data(), text.size() * 2);
    }
    size_t end = text.find(u'\0');
    return end == std::u16string::npos ? text : text.substr(0, end);
}

std::string typeName(DWORD type) {
    switch (type) {
        case REG_NONE:
            return "REG_NONE";
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        default:
            break;
    }
    return "type " + std::to_string(type);
}

std::string valueText(const RegistryValue& value) {
    std::string out = typeName(value.type) + " ";
    if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) && value.data.size() % 2 == 0) {
        return out + quotedText(stringOf(value.data));
    }
    if (value.type == REG_MULTI_SZ && value.data.size() % 2 == 0) {
        std::u16string all(value.data.size() / 2, u'\0');
        if (!all.empty()) {
            std::memcpy(&all[0], value.data.data(), all.size() * 2);
        }
        out += "{";
        size_t at = 0;
        bool first = true;
        while (at < all.size() && all[at] != u'\0') {
            size_t end = all.find(u'\0', at);
            if (end == std::u16string::npos) {
                end = all.size();
            }
            out += first ? "" : ", ";
            out += quotedText(std::u16string_view(all).substr(at, end - at));
            first = false;
            at = end + 1;
        }
        return out + "}";
    }
    if (value.type == REG_DWORD && value.data.size() == 4) {
        DWORD number = 0;
        std::memcpy(&number, value.data.data(), 4);
        return out + hexText(number, 8) + " (" + std::to_string(number) + ")";
    }
    out += "[";
    for (size_t i = 0; i < value.data.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%s%02X", i == 0 ? "" : " ", value.data[i]);
        out += byte;
    }
    return out + "]";
}

} // namespace

struct Registry::Node {
    std::u16string name; // as first created
    std::u16string path; // from HKEY_LOCAL_MACHINE, empty for the root
    bool deleted = false;
    bool isVolatile = false;                    // created with REG_OPTION_VOLATILE
    std::map<std::u16string, NodePtr> children; // by lower-case name
    struct Entry {
        std::u16string name;
        RegistryValue value;
    };
    std::map<std::u16string, Entry> values; // by lower-case name
};

Registry::Registry(Machine& machine)
    : machine_(machine), root_(std::make_shared<Node>()), nextHandle_(kFirstKeyHandle) {}

Registry::~Registry() {
    shutdown();
}

void Registry::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < handles_.size(); ++i) {
        machine_.live().remove(Live::RegistryKey);
    }
    handles_.clear();
}

// --- tree walking ----------------------------------------------------------

Registry::NodePtr Registry::resolveLocked(HKEY key) const {
    if (key == HKEY_LOCAL_MACHINE) {
        return root_;
    }
    auto it = handles_.find(reinterpret_cast<uintptr_t>(key));
    return it == handles_.end() ? nullptr : it->second;
}

LONG Registry::liveKeyLocked(HKEY key, NodePtr& node) const {
    node = resolveLocked(key);
    if (!node) {
        return ERROR_INVALID_HANDLE;
    }
    return node->deleted ? kErrorKeyDeleted : ERROR_SUCCESS;
}

Registry::NodePtr Registry::findLocked(const NodePtr& from, std::u16string_view path) const {
    NodePtr node = from;
    for (std::u16string_view part : splitPath(path)) {
        auto it = node->children.find(toLowerAscii(part));
        if (it == node->children.end()) {
            return nullptr;
        }
        node = it->second;
    }
    return node;
}

Registry::NodePtr Registry::createLocked(const NodePtr& from, std::u16string_view path,
                                         bool* created, bool isVolatile) {
    *created = false;
    NodePtr node = from;
    for (std::u16string_view part : splitPath(path)) {
        NodePtr& child = node->children[toLowerAscii(part)];
        if (!child) {
            child = std::make_shared<Node>();
            child->name = std::u16string(part);
            child->path = node->path.empty() ? child->name : node->path + u"\\" + child->name;
            child->isVolatile = isVolatile;
            *created = true;
        }
        node = child;
    }
    return node;
}

HKEY Registry::openHandleLocked(NodePtr node) {
    uintptr_t value = nextHandle_;
    nextHandle_ += kKeyHandleStep;
    handles_.emplace(value, std::move(node));
    machine_.live().add(Live::RegistryKey);
    return reinterpret_cast<HKEY>(value);
}

// --- seeding and reading -----------------------------------------------------

bool Registry::createKey(std::u16string_view path) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool created = false;
    createLocked(root_, path, &created);
    return created;
}

bool Registry::keyIsVolatile(std::u16string_view path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    NodePtr node = findLocked(root_, path);
    return node != nullptr && node->isVolatile;
}

bool Registry::keyExists(std::u16string_view path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return findLocked(root_, path) != nullptr;
}

bool Registry::deleteKey(std::u16string_view path) {
    std::vector<std::u16string_view> parts = splitPath(path);
    if (parts.empty()) {
        return false; // the root stays
    }
    std::lock_guard<std::mutex> lock(mutex_);
    NodePtr parent = root_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = parent->children.find(toLowerAscii(parts[i]));
        if (it == parent->children.end()) {
            return false;
        }
        parent = it->second;
    }
    auto it = parent->children.find(toLowerAscii(parts.back()));
    if (it == parent->children.end()) {
        return false;
    }
    std::vector<NodePtr> pending{it->second};
    parent->children.erase(it);
    while (!pending.empty()) {
        NodePtr node = pending.back();
        pending.pop_back();
        node->deleted = true;
        for (auto& child : node->children) {
            pending.push_back(child.second);
        }
    }
    return true;
}

void Registry::setValue(std::u16string_view path, std::u16string_view name, DWORD type,
                        std::vector<uint8_t> data) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool created = false;
    NodePtr node = createLocked(root_, path, &created);
    Node::Entry& entry = node->values[toLowerAscii(name)];
    if (entry.name.empty()) {
        entry.name = std::u16string(name);
    }
    entry.value.type = type;
    entry.value.data = std::move(data);
}

void Registry::setDword(std::u16string_view path, std::u16string_view name, DWORD value) {
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &value, 4);
    setValue(path, name, REG_DWORD, std::move(data));
}

void Registry::setString(std::u16string_view path, std::u16string_view name,
                         std::u16string_view value) {
    std::vector<uint8_t> data((value.size() + 1) * 2, 0);
    if (!value.empty()) {
        std::memcpy(data.data(), value.data(), value.size() * 2);
    }
    setValue(path, name, REG_SZ, std::move(data));
}

void Registry::setMultiString(std::u16string_view path, std::u16string_view name,
                              const std::vector<std::u16string>& strings) {
    std::u16string all;
    for (const auto& s : strings) {
        all += s;
        all += u'\0';
    }
    all += u'\0';
    std::vector<uint8_t> data(all.size() * 2);
    std::memcpy(data.data(), all.data(), data.size());
    setValue(path, name, REG_MULTI_SZ, std::move(data));
}

bool Registry::deleteValue(std::u16string_view path, std::u16string_view name) {
    std::lock_guard<std::mutex> lock(mutex_);
    NodePtr node = findLocked(root_, path);
    return node != nullptr && node->values.erase(toLowerAscii(name)) != 0;
}

std::optional<RegistryValue> Registry::getValue(std::u16string_view path,
                                                std::u16string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    NodePtr node = findLocked(root_, path);
    if (!node) {
        return std::nullopt;
    }
    auto it = node->values.find(toLowerAscii(name));
    if (it == node->values.end()) {
        return std::nullopt;
    }
    return it->second.value;
}

std::optional<DWORD> Registry::getDword(std::u16string_view path, std::u16string_view name) const {
    std::optional<RegistryValue> value = getValue(path, name);
    if (!value || value->type != REG_DWORD || value->data.size() != 4) {
        return std::nullopt;
    }
    DWORD number = 0;
    std::memcpy(&number, value->data.data(), 4);
    return number;
}

std::optional<std::u16string> Registry::getString(std::u16string_view path,
                                                  std::u16string_view name) const {
    std::optional<RegistryValue> value = getValue(path, name);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) {
        return std::nullopt;
    }
    return stringOf(value->data);
}

std::vector<std::u16string> Registry::values(std::u16string_view path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::u16string> names;
    if (NodePtr node = findLocked(root_, path)) {
        for (const auto& entry : node->values) {
            names.push_back(entry.second.name);
        }
    }
    return names;
}

std::vector<std::u16string> Registry::subkeys(std::u16string_view path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::u16string> names;
    if (NodePtr node = findLocked(root_, path)) {
        for (const auto& child : node->children) {
            names.push_back(child.second->name);
        }
    }
    return names;
}

void Registry::dumpLocked(const Node& node, std::string& out) const {
    out += "[HKLM";
    if (!node.path.empty()) {
        out += "\\" + toUtf8(node.path);
    }
    out += "]\n";
    for (const auto& entry : node.values) {
        out += "  " +
               (entry.second.name.empty() ? std::string("@") : quotedText(entry.second.name)) +
               " = " + valueText(entry.second.value) + "\n";
    }
    for (const auto& child : node.children) {
        dumpLocked(*child.second, out);
    }
}

std::string Registry::dump(std::u16string_view path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    if (NodePtr node = findLocked(root_, path)) {
        dumpLocked(*node, out);
    }
    return out;
}

size_t Registry::openKeyCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handles_.size();
}

// --- the operations behind the C functions ----------------------------------

LONG Registry::regOpenKey(HKEY parent, LPCWSTR subKey, PHKEY result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    NodePtr base;
    if (LONG error = liveKeyLocked(parent, base); error != ERROR_SUCCESS) {
        return error;
    }
    NodePtr node = findLocked(base, subKey != nullptr ? subKey : u"");
    if (!node) {
        return ERROR_FILE_NOT_FOUND;
    }
    *result = openHandleLocked(std::move(node));
    return ERROR_SUCCESS;
}

LONG Registry::regCreateKey(HKEY parent, LPCWSTR subKey, bool isVolatile, PHKEY result,
                            LPDWORD disposition) {
    if (result == nullptr || subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    NodePtr base;
    if (LONG error = liveKeyLocked(parent, base); error != ERROR_SUCCESS) {
        return error;
    }
    bool created = false;
    NodePtr node = createLocked(base, subKey, &created, isVolatile);
    *result = openHandleLocked(std::move(node));
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return ERROR_SUCCESS;
}

LONG Registry::regQueryValue(HKEY key, LPCWSTR name, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (data != nullptr && size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    RegistryValue value;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        NodePtr node;
        if (LONG error = liveKeyLocked(key, node); error != ERROR_SUCCESS) {
            return error;
        }
        auto it = node->values.find(toLowerAscii(name != nullptr ? name : u""));
        if (it == node->values.end()) {
            return ERROR_FILE_NOT_FOUND;
        }
        value = it->second.value;
    }
    // The caller's memory is written outside the lock.
    const auto needed = static_cast<DWORD>(value.data.size());
    if (type != nullptr) {
        *type = value.type;
    }
    if (data != nullptr && needed > *size) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (data != nullptr && needed != 0) {
        std::memcpy(data, value.data.data(), needed);
    }
    if (size != nullptr) {
        *size = needed;
    }
    return ERROR_SUCCESS;
}

LONG Registry::regSetValue(HKEY key, LPCWSTR name, DWORD type, const BYTE* data, DWORD size) {
    if (data == nullptr && size != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // Copied before the lock: the caller's memory was probed, not trusted.
    std::vector<uint8_t> bytes(data, data + size);
    std::u16string valueName = name != nullptr ? std::u16string(name) : std::u16string();
    std::lock_guard<std::mutex> lock(mutex_);
    NodePtr node;
    if (LONG error = liveKeyLocked(key, node); error != ERROR_SUCCESS) {
        return error;
    }
    Node::Entry& entry = node->values[toLowerAscii(valueName)];
    if (entry.name.empty()) {
        entry.name = valueName;
    }
    entry.value.type = type;
    entry.value.data = std::move(bytes);
    return ERROR_SUCCESS;
}

LONG Registry::regCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) {
        return ERROR_SUCCESS; // a predefined key is never really open
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (handles_.erase(reinterpret_cast<uintptr_t>(key)) == 0) {
        return ERROR_INVALID_HANDLE;
    }
    machine_.live().remove(Live::RegistryKey);
    return ERROR_SUCCESS;
}

std::string Registry::describeKey(HKEY key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    NodePtr node = resolveLocked(key);
    if (!node) {
        return pointerText(key);
    }
    std::string text = node->path.empty() ? "HKLM" : "HKLM\\" + toUtf8(node->path);
    if (key != HKEY_LOCAL_MACHINE) {
        text += " (" + pointerText(key) + ")";
    }
    return text;
}

} // namespace sim
