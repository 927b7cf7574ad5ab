#pragma once
// folder_writer: TFolderWriter, certificates and CRLs added to a folder of them without touching
// a file that is there. Two certificates may share a file name (a partner's old and new one
// under one UID, two CAs with one serial), and a file may hold what no store holds (an expired
// root kept for archived signatures): so nothing is replaced or deleted, and what no file holds
// yet goes under a free name.
#include <cstdint>
#include <set>
#include <string>

#include "capi2_h.h"

namespace zrs {

class TFolderWriter {
 public:
  // dir: the folder; ext: "cer" or "crl", the kind of its files. What its top-level files of
  // that kind hold is read here; the temporary files of an interrupted write are removed.
  TFolderWriter(TCryptoAPI20_DLL& dll, std::u16string dir, std::u16string_view ext);
  // The DER object as PEM, unless a file of the folder holds it already, under the first free
  // name of base + "." + ext, base + " (2)", ...; with numbered the names are base + "0",
  // base + "1", ... False when it cannot be written (the failure is logged and kept).
  bool Add(std::u16string_view base, const BYTE* der, size_t size, const std::string& pem, bool numbered = false);
  // True while every Add succeeded.
  bool Ok() const { return ok_; }

 private:
  std::u16string dir_, ext_;
  std::set<std::string> held_;  // DER of what the folder holds
  bool ok_ = true;
};

}  // namespace zrs
