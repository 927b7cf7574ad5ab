#pragma once
// request_content: what goes into the PKCS#10 requests of key generation: the subject made from
// TKeyGenParameters, the alternative-name entries that name the key, the extension lists of
// the first-key flows and the request attributes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capi2_h.h"
#include "keygen_params.h"
#include "request_encoders.h"

namespace zrs {

enum : int32_t { kCapiBadEmail = 80 };

// An extension list that owns its OIDs and values. A list given a log name logs each entry it
// takes: "<name> - AddOneExtension: pszObjId=<OID>, ExtCount=<count>".
class TExtensionList {
 public:
  TExtensionList() = default;
  explicit TExtensionList(std::u16string logName) : logName_(std::move(logName)) {}
  void Add(std::string oid, bool critical, TBytes value);
  size_t Count() const { return items_.size(); }
  // The entries whose OID is not oid.
  size_t CountWithout(std::string_view oid) const;
  void Append(const TExtensionList& other) { items_.insert(items_.end(), other.items_.begin(), other.items_.end()); }
  // X509_EXTENSIONS of the list.
  int32_t Encode(TCryptoAPI20_DLL& dll, TBytes& out) const;

 private:
  struct TItem {
    std::string oid;
    bool critical;
    TBytes value;
  };
  std::vector<TItem> items_;
  std::u16string logName_;
};

// Request attributes with one value each, owning their data. A list given a log name logs each
// attribute it takes: "<name> - AddOneAttr: pszObjId=<OID>, AttribCount=<count>".
class TAttributeList {
 public:
  TAttributeList() = default;
  explicit TAttributeList(std::u16string logName) : logName_(std::move(logName)) {}
  void Add(std::string oid, TBytes value);
  void Replace(size_t index, std::string oid, TBytes value);
  size_t Count() const { return items_.size(); }
  // Views for CERT_REQUEST_INFO, valid while the list lives unchanged.
  CRYPT_ATTRIBUTE* Data();

 private:
  struct TItem {
    std::string oid;
    TBytes value;
  };
  std::vector<TItem> items_;
  std::vector<CRYPT_ATTR_BLOB> blobs_;
  std::vector<CRYPT_ATTRIBUTE> attrs_;
  std::u16string logName_;
};

// The subject of a new key: 0 or 80 (an e-mail that the ANSI code page cannot hold).
int32_t FCreateEncodedSubject(TCryptoAPI20_DLL& dll, const TKeyGenParameters& KG, std::u16string_view DeviceText,
                              TBytes& Subject);
// The other-name value of the title entry: a PrintableString of the 8-bit text.
int32_t CreateEncodeContainerNameValue(TCryptoAPI20_DLL& dll, std::u16string_view Text, TBytes& Value);
// SEQUENCE { SET { SEQUENCE { 1.2.643.4.14.3.1.2, BMPString } } }: 0 or 23 (1 to 1022 characters).
int32_t EncodeKtrDirectoryName(std::u16string_view Text, TBytes& Name);
// The alternative-name entry that names the key: a directory name of the text, or the other
// name 2.5.4.12 with the text. The entry points into the record, which must stay in place.
struct TTitleEntry {
  TBytes value;
  CERT_OTHER_NAME other{};
  CERT_ALT_NAME_ENTRY entry{};
  TTitleEntry() = default;
  TTitleEntry(const TTitleEntry&) = delete;
  TTitleEntry& operator=(const TTitleEntry&) = delete;
};
int32_t MakeTitleEntry(TCryptoAPI20_DLL& dll, std::u16string_view Text, bool DirectoryName, TTitleEntry& Title);
// A subject alternative name with the one title entry.
int32_t EncodeTitleAltName(TCryptoAPI20_DLL& dll, std::u16string_view Text, bool DirectoryName, TBytes& Value);

// Flow A: the extension list of a first key (any location but "CCERT").
// Adds the critical key usage of the key-usage text to the list; an empty text adds nothing.
int32_t AddSecretKeyUsageExtension(TCryptoAPI20_DLL& dll, std::u16string_view Text, TExtensionList& List);

int32_t CreateContainerNameAndExpirePeriodAttrib(TCryptoAPI20_DLL& dll, bool DirectoryName, std::u16string_view UID,
                                                 const TKeyGenParameters& KG, const FILETIME& ValidTo,
                                                 const FILETIME& ValidFrom, std::u16string_view NameText,
                                                 TExtensionList& List);
// Flow B: key usage and the container-name extension of the 16-character random name.
int32_t CreateCCertExtensionList(TCryptoAPI20_DLL& dll, std::u16string_view Name, std::u16string_view SecretKeyUsages,
                                 TExtensionList& List);
// Attribute 1: the extension request with the list (none for an empty list); then the extended
// key usage when the parameters name one.
int32_t BuildRequestAttributes(TCryptoAPI20_DLL& dll, const TExtensionList& List, std::u16string_view KeyUsageOIDs,
                               TAttributeList& Attributes);

}  // namespace zrs
