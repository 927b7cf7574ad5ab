#pragma once
// A small INI file in memory, Windows style: sections and keys compare without case, blanks
// around names and values are dropped, one pair of enclosing quotes is dropped from a value,
// lines starting with ";" are comments. The file is read once when the object is created;
// writes change the copy in memory, UpdateFile writes it back (only when something changed),
// keeping comments, order and unknown keys.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace portgate {

class EIniFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIniFile {
 public:
  explicit TIniFile(std::string fileName);

  const std::string& FileName() const { return fileName_; }
  bool Modified() const { return modified_; }

  bool ValueExists(const std::string& section, const std::string& key) const;
  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  // Decimal, "$" or "0x" hexadecimal, 32-bit; anything else gives def.
  int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
  // True when the value's first character is "1", False for any other non-empty value,
  // def when empty or missing.
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;

  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int32_t value);
  void WriteBool(const std::string& section, const std::string& key, bool value);  // "1" / "0"

  // Writes the file when something changed, creating its folder (0700) when missing.
  // Throws EIniFileError when the file cannot be written.
  void UpdateFile();

  static bool StrToIntDef(const std::string& text, int32_t& value);

 private:
  // Index of the key's line in the section, or -1; sectionEnd gets the index after the
  // section's last key line (-1 when the section is missing).
  long FindKey(const std::string& section, const std::string& key, long* sectionEnd = nullptr) const;

  std::string fileName_;
  std::vector<std::string> lines_;
  bool bom_ = false;
  bool modified_ = false;
};

}  // namespace portgate
