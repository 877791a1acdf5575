/*
 * Keeps a local store as a directory tree. The root holds one directory per device, named by its
 * serial as eight uppercase hex digits, and each device directory holds build files, an attribute
 * file and a lock file. UpdaterStore creates the root when it is absent, then finds or lists
 * devices and builds through aDirectory_List callbacks that fill a FindContext or ListContext.
 * Each result is an UpdaterStoreItem, a parent path plus a name. Its attributes are either loaded
 * by the constructor, which may create the file, or read only when present through
 * LoadExistingAttributes. RecordAttributes writes attributes under the lock file so that runs at
 * the same time keep each other's entries.
 */
#include "UpdaterStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "BuildPath.h"
#include "Log.h"
#include "aDirectory.h"
#include "aFile.h"
#include "aFileLock.h"

namespace {

// Makes sure the path is a directory ("Ensure directory").
void ensureDirectory(const std::string& path) {
    struct stat st {};
    // A failing stat is taken to mean the path is absent, and the whole path is created with mode
    // 0755. A path that exists but is not a directory throws rather than being replaced.
    if (stat(path.c_str(), &st) != 0) {
        aErr err = aDirectory_Ensure(path.c_str(), 0755);
        if (err != aErrNone) {
            throw std::runtime_error("UpdaterStore: Could not create directory " + path +
                                     " error " + std::to_string(static_cast<int>(err)));
        }
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode))
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
}

// A single name inside one directory: not empty, not "." or "..", no "/".
bool isPlainName(const char* name) {
    if (!name || !*name) return false;
    std::string s(name);
    return s != "." && s != ".." && s.find('/') == std::string::npos;
}

void splitEntry(const char* path, std::string* parent, std::string* name) {
    // Splits at the last '/': "root/40F5849A/1234.bird" gives parent "root/40F5849A" and name
    // "1234.bird". Without a slash the parent is empty, and a null path leaves both empty.
    std::string full(path ? path : "");
    size_t slash = full.rfind('/');
    if (slash == std::string::npos) {
        parent->clear();
        *name = full;
    } else {
        *parent = full.substr(0, slash);
        *name = full.substr(slash + 1);
    }
}

// Single-item search: the first entry named exactly `target` of the wanted
// kind ends the listing.
struct FindContext {
    // target and wantDirectory are inputs; the remaining fields are outputs, filled only by the
    // first match.
    std::string target;
    bool wantDirectory;
    bool found = false;
    std::string parent;
    std::string name;
    bool isDirectory = false;
};

// Returns true to keep listing and false to stop at the first match.
bool findItem(const aDirectoryListData* entry, void* reference) {
    auto* ctx = static_cast<FindContext*>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             entry->isDirectory ? 1 : 0, static_cast<int>(entry->size), ctx->target.c_str());
    std::string parent, name;
    splitEntry(entry->path, &parent, &name);
    if (name == "." || name == "..") return true;
    // Exact match only: "40F5849A.bak" is not the device 40F5849A.
    if (name != ctx->target || entry->isDirectory != ctx->wantDirectory) return true;
    ctx->found = true;
    ctx->parent = parent;
    ctx->name = name;
    ctx->isDirectory = entry->isDirectory;
    return false;
}

bool findExact(const std::string& directory, const char* target, bool wantDirectory,
               FindContext* ctx) {
    // An empty or null target lists nothing and reports not found, so an empty name never matches
    // an entry.
    ctx->target = target ? target : "";
    ctx->wantDirectory = wantDirectory;
    if (!ctx->target.empty()) aDirectory_List(directory.c_str(), findItem, ctx);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", ctx->found ? "Found" : "Not Found",
             ctx->target.c_str());
    return ctx->found;
}

struct ListContext {
    // Results are appended; devicesOnly keeps only directories whose names pass IsDeviceName.
    std::vector<UpdaterStoreItem>* items;
    bool devicesOnly;
    bool readOnly;  // attributes loaded when there, never created
};

bool listItems(const aDirectoryListData* entry, void* reference) {
    auto* ctx = static_cast<ListContext*>(reference);
    if (!ctx->devicesOnly)
        Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
                 entry->isDirectory ? 1 : 0, static_cast<int>(entry->size));
    std::string parent, name;
    splitEntry(entry->path, &parent, &name);
    // Skipping every dot-name also keeps the lock file and the attribute file out of build
    // listings.
    if (name.empty() || name[0] == '.') return true;  // ".", ".." and ".settings"
    if (ctx->devicesOnly && (!entry->isDirectory || !UpdaterStore::IsDeviceName(name))) return true;
    const store_item_t kind = entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
    // Without readOnly the item comes from the constructor, which loads attributes and may create
    // the attribute file. With readOnly the item is built field by field and only
    // LoadExistingAttributes runs.
    if (!ctx->readOnly) {
        ctx->items->emplace_back(parent.c_str(), name.c_str(), kind);
        return true;
    }
    UpdaterStoreItem item;
    item.parent = parent;
    item.name = name;
    item.kind = kind;
    item.LoadExistingAttributes();
    ctx->items->push_back(std::move(item));
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// UpdaterStoreItem

UpdaterStoreItem::UpdaterStoreItem() = default;

UpdaterStoreItem::UpdaterStoreItem(const char* parentPath, const char* itemName,
                                   store_item_t itemKind)
    : parent(parentPath ? parentPath : ""), name(itemName ? itemName : ""), kind(itemKind) {
    // An invalid item has no directory of its own: loading would otherwise
    // create "/.settings" or a ".settings" elsewhere.
    if (IsValid())
        attributes.Load(BuildPath(parent, name, KeyValueStore::DEFAULT_FILENAME).c_str());
}

bool UpdaterStoreItem::LoadExistingAttributes() {
    if (!IsValid()) return false;
    return attributes.LoadExisting(
        BuildPath(parent, name, KeyValueStore::DEFAULT_FILENAME).c_str());
}

bool UpdaterStoreItem::IsValid() const {
    // An item needs both parent and name; a default-constructed item is invalid, and attribute
    // loading is skipped for it.
    return !parent.empty() && !name.empty();
}

const char* const UpdaterStoreItem::LOCK_FILENAME = ".lock";

bool UpdaterStoreItem::RecordAttributes(
    const std::vector<std::pair<std::string, std::string>>& entries, std::string* reason,
    const std::vector<std::string>& forget) {
    const std::string dir = Path();
    aFileLock lock;
    // Waits up to kLockWaitMs for the lock. ETIMEDOUT is reported as another run holding it, in
    // whole seconds by integer division (30000 ms reads "waited 30 s"); any other errno is
    // reported through strerror.
    if (!lock.Acquire(BuildPath(dir, LOCK_FILENAME), kLockWaitMs)) {
        if (reason)
            *reason = errno == ETIMEDOUT
                          ? "the store entry " + dir + " is locked by another run (waited " +
                                std::to_string(kLockWaitMs / 1000) + " s)"
                          : "cannot lock the store entry " + dir + ": " + strerror(errno);
        return false;
    }
    // The attribute file is reloaded under the lock instead of using the item's copy, so entries
    // another run saved in the meantime are kept. Adds run before removals, so a key in both
    // entries and forget ends up removed.
    KeyValueStore fresh;
    const std::string file = BuildPath(dir, KeyValueStore::DEFAULT_FILENAME);
    fresh.Load(file.c_str());
    for (const auto& [key, value] : entries) fresh.Add(key.c_str(), value);
    for (const std::string& key : forget) fresh.Remove(key.c_str());
    fresh.Save();
    // A store still marked changed after Save is treated as a failed write; the item's own
    // attributes are replaced only on success.
    if (fresh.Changed()) {
        if (reason) *reason = fresh.Error();
        return false;
    }
    attributes = fresh;
    return true;
}

std::string UpdaterStoreItem::Path() const {
    return BuildPath(parent, name);
}

bool UpdaterStoreItem::FileExists(const char* fileName) {
    FindContext ctx;
    // Exact, non-directory match inside the item's own directory.
    return findExact(Path(), fileName, false, &ctx);
}

aErr UpdaterStoreItem::WriteFile(const char* fileName, const unsigned char* data,
                                 unsigned long length) {
    // Null data returns aErrNotFound, and a name that is not a single plain entry returns
    // aErrParam, before any path is built.
    if (!data) return aErrNotFound;
    if (!isPlainName(fileName)) return aErrParam;
    std::string path = BuildPath(Path(), fileName);
    aErr err = aFile_WriteAtomic(path.c_str(), data, length);
    // A file that cannot be created is aErrNotFound, a failed
    // write aErrIO.
    if (err == aErrNone || err == aErrIO) return err;
    return aErrNotFound;
}

bool UpdaterStoreItem::HasBirdFile(const char* fileName) const {
    const std::string path = BuildPath(Path(), fileName ? fileName : "");
    BirdFile package;
    // The header check runs first, so a full load is tried only on a file with a BIRD header.
    return BirdFile::VerifyFile(path.c_str()) && package.Load(path.c_str());
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* fileName) {
    std::string path = BuildPath(Path(), fileName ? fileName : "");
    // A failed header check throws runtime_error naming the path; the i.MX fingerprint path
    // catches it along with its other load failures.
    if (!BirdFile::VerifyFile(path.c_str())) throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path.c_str());
}

// ---------------------------------------------------------------------------
// UpdaterStore

UpdaterStore::UpdaterStore(const char* root) : root_(root ? root : "") {
    // The root is ensured on construction, so a creation failure, or a file in its place, throws
    // from the constructor.
    ensureDirectory(root_);
}

std::string UpdaterStore::SerialText(unsigned int serial) {
    char text[16];
    // Zero-padded uppercase hex: 255 gives "000000FF" and 0x40F5849A gives "40F5849A", which is
    // the form IsDeviceName accepts.
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

bool UpdaterStore::IsDeviceName(const std::string& name) {
    // Exactly eight uppercase hex digits, so "40f5849a" and "40F5849A.bak" are not device names.
    if (name.size() != 8) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned int serial) {
    return AddDevice(SerialText(serial).c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
    // The name is checked before any directory is made; the returned item loads its attributes
    // through the constructor.
    if (!isPlainName(name))
        throw std::runtime_error(std::string("UpdaterStore: invalid device name [") +
                                 (name ? name : "") + "]");
    ensureDirectory(BuildPath(root_, name));
    return UpdaterStoreItem(root_.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(unsigned int serial, UpdaterStoreItem* item) {
    return FindDevice(SerialText(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) {
    FindContext ctx;
    if (!findExact(root_, name, true, &ctx)) return false;
    // The item is filled only when asked for, because constructing it loads the attribute file.
    if (item) *item = UpdaterStoreItem(ctx.parent.c_str(), ctx.name.c_str(), STORE_ITEM_DIRECTORY);
    return true;
}

bool UpdaterStore::FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& items) {
    // No output item: finding the directory must not create its attribute file.
    const std::string name = SerialText(serial);
    // A missing device leaves items untouched and still returns true; both build listings append
    // rather than clear.
    if (!FindDevice(name.c_str())) return true;
    ListContext ctx{&items, false, false};
    aDirectory_List(BuildPath(root_, name).c_str(), listItems, &ctx);
    return true;
}

bool UpdaterStore::ListBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& items) {
    const std::string name = SerialText(serial);
    if (!FindDevice(name.c_str())) return true;
    // Same listing as FindLocalBuilds, but read-only: listed items load attributes only where the
    // file exists.
    ListContext ctx{&items, false, true};
    aDirectory_List(BuildPath(root_, name).c_str(), listItems, &ctx);
    return true;
}

bool UpdaterStore::ListDevices(std::vector<UpdaterStoreItem>& items) {
    std::vector<UpdaterStoreItem> found;
    ListContext ctx{&found, true, true};
    aDirectory_List(root_.c_str(), listItems, &ctx);
    // Sorted by name. Because all names are fixed-width uppercase hex, this is also numeric serial
    // order. The sorted items are appended to whatever items already holds.
    std::sort(found.begin(), found.end(),
              [](const UpdaterStoreItem& a, const UpdaterStoreItem& b) { return a.name < b.name; });
    for (auto& item : found) items.push_back(std::move(item));
    return true;
}
