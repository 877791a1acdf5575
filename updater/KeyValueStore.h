// Key-value attribute files: a small table of text keys and text
// values, loaded from and saved to a plain text file of "key=value" lines.
//
// Saving never truncates the old file first: the new content is written to a
// temporary file beside it and renamed over it (aFile_WriteAtomic), so a
// failed save leaves the old file exactly as it was.
//
// Nothing stored is lost: a file that exists but cannot be read is an error,
// never taken for a missing one, and the store then refuses to save over it.
// Add refuses what the file could not carry back unchanged, so every entry a
// store holds reads back as it was after a save.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

class KeyValueStore {
  public:
    static const char* const DEFAULT_FILENAME;  // ".settings"
    static const char* const KEY_CREATED_TIME;  // "CREATED_TIME"
    static const char* const KEY_UPDATED_TIME;  // "UPDATED_TIME"

    // Longest line read or written, its line end included. It bounds the
    // memory a hostile file can take; a longer line fails the load.
    static constexpr size_t kMaxLine = 1024 * 1024;

    // An empty store; with a name, Load runs on it at once.
    explicit KeyValueStore(const char* fileName = nullptr);

    // Merges the file into the entries. Only a file that does not exist
    // (nothing at the path, or a part of the path is not a directory) is
    // created, with CREATED_TIME and UPDATED_TIME. Any other failure to open
    // or read it (a read error, a line over kMaxLine) sets Error(), leaves
    // the entries as they were and the file untouched, and makes every later
    // Save to that file fail until a load of it succeeds.
    void Load(const char* fileName);
    // Load without creating: false when the file does not exist (Error()
    // empty) or cannot be read (Error() set).
    bool LoadExisting(const char* fileName);
    // Writes every entry, keys in ascending byte order; a null name means the
    // current file name (".settings" when there never was one). A key that
    // begins with "#" is written after one blank, so that it does not read
    // back as a comment. A failure sets Error() and leaves the store marked
    // changed.
    void Save(const char* fileName = nullptr);
    // Empty when the last Load or Save succeeded; otherwise one line naming
    // the file and the reason ("cannot read the attribute file PATH: REASON"
    // or "cannot write the attribute file PATH: REASON").
    const std::string& Error() const { return error_; }

    // The value, or null when the key is absent. Never adds an entry.
    const char* operator[](const char* key) const;
    // The value when present (even empty), else the default ("" for null).
    std::string GetString(const char* key, const char* defaultValue = nullptr) const;

    // Numeric getters: the default when the key is absent or its value is
    // empty. An absent key is added with an empty value (the changed flag is
    // not set, but a later save writes "key="), unless CanStore refuses it.
    int GetInt(const char* key, int defaultValue);
    uint32_t GetHex(const char* key, uint32_t defaultValue);
    bool GetBOOL(const char* key, bool defaultValue);
    double GetDouble(const char* key, double defaultValue);

    // Each sets the changed flag only when the stored text changes. A key or
    // value the file cannot carry back unchanged is refused (false; nothing
    // stored, the flag left alone): see CanStore.
    bool Add(const char* key, int value);          // "%d"
    bool Add(const char* key, double value);       // "%f"
    bool AddHex(const char* key, uint32_t value);  // "0x%08X"
    bool Add(const char* key, const char* value);  // unchanged (null as "")
    bool Add(const char* key, const std::string& value);
    // A key and value that a save and a load give back unchanged: the key is
    // not empty and holds no "="; neither holds a line end (CR or LF) nor
    // begins or ends with white space (a load trims it); the line, its line
    // end and the blank that keeps a key beginning with "#" from reading as a
    // comment included, is at most kMaxLine characters.
    static bool CanStore(std::string_view key, std::string_view value);
    // Copies every entry of the other store; changed when it had any.
    bool Add(const KeyValueStore& other);
    // Removes every entry and sets the changed flag; the file name stays.
    bool Clear();
    // Removes the key's entry; changed when there was one.
    void Remove(const char* key);

    const std::string& FileName() const { return fileName_; }
    bool Changed() const { return changed_; }
    size_t Size() const { return entries_.size(); }
    const std::map<std::string, std::string>& Entries() const { return entries_; }

    // The current local time as ctime gives it, without its line end:
    // "Wed Dec  9 12:58:13 2026".
    static std::string Timestamp();

  private:
    enum class ReadResult { Loaded, Missing, Failed };
    ReadResult read(const char* fileName);
    // The current file was read or found missing: saving over it is safe again.
    void readable();
    // The value text of a key, inserting an empty one when absent; null for
    // an absent key that could not be saved.
    const std::string* lookupInserting(const char* key);
    bool store(const char* key, std::string value);

    std::string fileName_;
    std::map<std::string, std::string> entries_;
    bool changed_ = false;
    std::string error_;
    // The file whose load failed, and why: saving over it could lose what it
    // holds.
    std::string unreadable_;
    std::string unreadableReason_;
};
