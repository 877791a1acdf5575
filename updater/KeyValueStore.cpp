/*
 * Keeps the entries in a std::map and moves them to and from a text file of key=value lines. read
 * parses a whole file into a scratch map before merging it. It records a file it could not read,
 * so Save refuses to overwrite that file until a later read of it succeeds or finds it missing.
 * Add and the numeric getters go through CanStore, which admits only keys and values that
 * parseLine gives back unchanged, so Save's output reloads as the same table.
 */
#include "KeyValueStore.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "Log.h"
#include "aError.h"
#include "aFile.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trimRight(std::string_view s) {
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The attribute lets the compiler check each call's arguments against its printf format.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buffer[64];
    va_list args;
    va_start(args, fmt);
    // vsnprintf returns the full length the text needs even when it was cut to fit the buffer, so
    // a second pass can size the string exactly.
    int n = vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<size_t>(n));
    // "%f" of a huge double needs more room.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    // The first pass consumed args, so the list is started again before formatting into the larger
    // string.
    va_start(args, fmt);
    vsnprintf(out.data(), out.size(), fmt, args);
    va_end(args);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string reasonText(int err) {
    // errno may be 0 when a failing call did not set it, and strerror(0) would describe success.
    return err ? std::strerror(err) : "unknown error";
}

// One line of the file into the entries: "key = value", blanks trimmed.
void parseLine(std::string_view text, std::map<std::string, std::string>& entries) {
    // Short lines (the line end counted) and comments at column 0 carry nothing.
    if (text.size() < 3 || text.front() == '#') return;
    // Blanks are trimmed only after the "#" test, so "  # a=1" is not a comment and gives key "#
    // a". Save relies on this when it writes a blank before a key beginning with "#".
    text = trimLeft(text);
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) return;  // no "=": no meaning, skipped
    // Example: "  port = 8080 \n" gives key "port" and value "8080"; the line end is dropped too,
    // since CR and LF count as white space.
    std::string_view key = trimRight(text.substr(0, eq));
    if (key.empty()) return;  // "=value": skipped
    std::string_view value = trimRight(trimLeft(text.substr(eq + 1)));
    // A key repeated in the file keeps the value from its last line.
    entries[std::string(key)] = std::string(value);
}

bool isLineEnd(char c) {
    return c == '\n' || c == '\r';
}

}  // namespace

KeyValueStore::KeyValueStore(const char* fileName) {
    if (fileName) Load(fileName);
}

std::string KeyValueStore::Timestamp() {
    time_t now = time(nullptr);
    char buffer[64] = {};
    if (!ctime_r(&now, buffer)) return {};
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

KeyValueStore::ReadResult KeyValueStore::read(const char* fileName) {
    // The name is taken even when the read fails, so a later Save with no name targets this file
    // and is refused by the unreadable check.
    fileName_ = fileName;
    changed_ = false;
    error_.clear();
    auto fail = [&](const std::string& reason) {
        error_ = "cannot read the attribute file " + fileName_ + ": " + reason;
        unreadable_ = fileName_;
        unreadableReason_ = reason;
        Log::log(DEBUG_Attributes, "Attibutes: Error - %s\n", error_.c_str());
        return ReadResult::Failed;
    };

    // errno is cleared so that a failure which sets none reports "unknown error" rather than a
    // stale code.
    errno = 0;
    aFileRef file = aFile_Open(fileName, aFileModeRead);
    if (!file) {
        const int err = errno;
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                 fileName, err);
        // Nothing can be lost where no file exists; anything else (no
        // permission, too many open files...) may hide stored entries.
        if (err != ENOENT && err != ENOTDIR) return fail(reasonText(err));
        readable();
        return ReadResult::Missing;
    }

    // Entries are merged only once the whole file has been read.
    std::map<std::string, std::string> found;
    std::string line;
    size_t lineNumber = 0;
    char chunk[4096];
    for (;;) {
        size_t length = 0;
        errno = 0;
        aErr err = aFile_ReadLine(file, chunk, sizeof chunk, &length);
        if (err == aErrNone || err == aErrOverrun) {
            // Checking before the append keeps line within kMaxLine however many overrun chunks a
            // line spans. The message uses lineNumber + 1 because the count is raised only when a
            // line is finished.
            if (line.size() + length > kMaxLine) {
                aFile_Close(&file);
                return fail("line " + std::to_string(lineNumber + 1) + " is longer than " +
                            std::to_string(kMaxLine) + " characters");
            }
            line.append(chunk, length);
            if (err == aErrOverrun) continue;  // the rest of the line comes next
        } else if (err != aErrEOF) {
            const int reason = errno;
            aFile_Close(&file);
            return fail(reasonText(reason));
        } else if (line.empty()) {
            break;
        }
        ++lineNumber;
        parseLine(line, found);
        line.clear();
        if (err == aErrEOF) break;
    }
    aFile_Close(&file);
    // File values replace stored ones with the same key; stored keys the file lacks stay.
    for (auto& [key, value] : found) entries_[key] = std::move(value);
    readable();
    return ReadResult::Loaded;
}

void KeyValueStore::readable() {
    // Only a mark on this same file is lifted: after A fails to load and B loads, a Save to A is
    // still refused.
    if (unreadable_ != fileName_) return;
    unreadable_.clear();
    unreadableReason_.clear();
}

void KeyValueStore::Load(const char* fileName) {
    if (!fileName) return;
    // Only a missing file is created; a loaded one is left as read, and one that failed must not
    // be overwritten.
    if (read(fileName) != ReadResult::Missing) return;
    Add(KEY_CREATED_TIME, Timestamp());
    Save(fileName);
    // Add set the flag and a successful Save clears it. This reset also clears it when that save
    // failed, while Error() keeps the reason.
    changed_ = false;
}

bool KeyValueStore::LoadExisting(const char* fileName) {
    if (!fileName) return false;
    return read(fileName) == ReadResult::Loaded;
}

void KeyValueStore::Save(const char* fileName) {
    if (fileName) {
        fileName_ = fileName;
    } else if (fileName_.empty()) {
        fileName_ = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes,
                 "Attibutes: no filename given for attributes, using default:[%s]\n",
                 fileName_.c_str());
    }
    if (!unreadable_.empty() && fileName_ == unreadable_) {
        // What the file holds was never read: writing would replace it with less.
        error_ = "cannot write the attribute file " + fileName_ + ": it could not be read (" +
                 unreadableReason_ + ")";
        Log::log(DEBUG_Attributes, "Attibutes: Error - %s\n", error_.c_str());
        return;
    }
    // The time is stamped only when something changed, so saving an unchanged store writes its
    // stored UPDATED_TIME as it was.
    if (changed_) entries_[KEY_UPDATED_TIME] = Timestamp();

    std::string content;
    for (const auto& [key, value] : entries_) {
        // parseLine trims this blank away again on load.
        if (!key.empty() && key.front() == '#') content += ' ';
        content += key;
        content += '=';
        content += value;
        content += '\n';
    }
    // errno is cleared so that a zero after the write means the failure set none, and the aError
    // description is used instead.
    errno = 0;
    aErr err = aFile_WriteAtomic(fileName_.c_str(), content.data(), content.size());
    if (err != aErrNone) {
        const int reason = errno;
        Log::log(DEBUG_Attributes,
                 "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 fileName_.c_str(), reason);
        error_ = "cannot write the attribute file " + fileName_ + ": " +
                 (reason ? reasonText(reason) : aError_GetErrorDescription(err));
        return;
    }
    error_.clear();
    changed_ = false;
}

const char* KeyValueStore::operator[](const char* key) const {
    if (!key) return nullptr;
    auto it = entries_.find(key);
    // The pointer stays valid until this entry's value is changed or the entry is removed, since
    // map nodes do not move.
    return it == entries_.end() ? nullptr : it->second.c_str();
}

std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const {
    // A present but empty value returns "", not the default.
    if (const char* value = (*this)[key]) return value;
    return defaultValue ? defaultValue : "";
}

const std::string* KeyValueStore::lookupInserting(const char* key) {
    auto it = entries_.find(key);
    if (it != entries_.end()) return &it->second;
    // An absent key gets an empty value, not a change; but one that would not
    // read back is not added.
    if (!CanStore(key, {})) return nullptr;
    return &entries_[key];
}

int KeyValueStore::GetInt(const char* key, int defaultValue) {
    if (!key) return defaultValue;
    const std::string* value = lookupInserting(key);
    if (!value || value->empty()) return defaultValue;
    // Text that is not a number gives 0. Values beyond int are clamped: "3000000000" yields
    // INT_MAX whether long is 32 or 64 bits, because strtol saturates at LONG_MAX.
    long v = strtol(value->c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

uint32_t KeyValueStore::GetHex(const char* key, uint32_t defaultValue) {
    if (!key) return defaultValue;
    const std::string* value = lookupInserting(key);
    if (!value || value->empty()) return defaultValue;
    // strtoul takes an optional "0x" or "0X" prefix in base 16.
    return static_cast<uint32_t>(strtoul(value->c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue) {
    if (!key) return defaultValue;
    const std::string* value = lookupInserting(key);
    if (!value || value->empty()) return defaultValue;
    // Only numbers count: "1" and "-2" are true and "0" is false, while "true" or "yes" parse as 0
    // and read as false.
    return strtol(value->c_str(), nullptr, 10) != 0;
}

double KeyValueStore::GetDouble(const char* key, double defaultValue) {
    if (!key) return defaultValue;
    const std::string* value = lookupInserting(key);
    if (!value || value->empty()) return defaultValue;
    // Text that is not a number gives 0.0.
    return strtod(value->c_str(), nullptr);
}

bool KeyValueStore::CanStore(std::string_view key, std::string_view value) {
    // A "=" in the key would split it on load, since parseLine cuts at the first one.
    if (key.empty() || key.find('=') != std::string_view::npos) return false;
    for (std::string_view text : {key, value}) {
        if (std::any_of(text.begin(), text.end(), isLineEnd)) return false;
        if (!text.empty() && (isBlank(text.front()) || isBlank(text.back()))) return false;
    }
    // Example: key "#a" and value "xy" need 1 + 2 + 1 + 2 + 1 = 7 characters: the blank, the key,
    // "=", the value and the line end.
    const size_t line = (key.front() == '#' ? 1 : 0) + key.size() + 1 + value.size() + 1;
    return line <= kMaxLine;
}

bool KeyValueStore::store(const char* key, std::string value) {
    if (!key || !CanStore(key, value)) return false;
    auto it = entries_.find(key);
    // An absent key counts as holding "", so adding "" for it inserts the entry without setting
    // the changed flag.
    const std::string current = it == entries_.end() ? std::string() : it->second;
    if (current != value) changed_ = true;
    entries_[key] = std::move(value);
    return true;
}

bool KeyValueStore::Add(const char* key, int value) {
    return store(key, format("%d", value));
}

bool KeyValueStore::Add(const char* key, double value) {
    // "%f" writes six decimals: 0.1 is stored as "0.100000", and 1e-9 as "0.000000".
    return store(key, format("%f", value));
}

bool KeyValueStore::AddHex(const char* key, uint32_t value) {
    // Example: 255 is stored as "0x000000FF", which GetHex reads back because strtoul accepts the
    // prefix.
    return store(key, format("0x%08X", value));
}

bool KeyValueStore::Add(const char* key, const char* value) {
    return store(key, value ? value : "");
}

bool KeyValueStore::Add(const char* key, const std::string& value) {
    return store(key, value);
}

bool KeyValueStore::Add(const KeyValueStore& other) {
    // Copying a store onto itself leaves the entries as they are, but it still sets the flag when
    // the store holds any.
    if (&other == this) {
        if (!entries_.empty()) changed_ = true;
        return true;
    }
    // Entries are copied without going through CanStore, and equal values still set the changed
    // flag.
    for (const auto& [key, value] : other.entries_) entries_[key] = value;
    if (!other.entries_.empty()) changed_ = true;
    return true;
}

void KeyValueStore::Remove(const char* key) {
    if (key && entries_.erase(key) > 0) changed_ = true;
}

bool KeyValueStore::Clear() {
    entries_.clear();
    // The flag is set even when the store was already empty, so the next Save writes a file
    // holding only UPDATED_TIME.
    changed_ = true;
    return true;
}
