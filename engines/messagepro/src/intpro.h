#pragma once
// intpro: the signing contexts of the "СФТ Банк-Клиент" application, an outside bank-client
// program installed on the same machine: its RM client (rmclient.exe or CWS.exe, contexts in
// LC\Подпись.ini) or its InterPro client (intpro.exe, contexts in the ".cnf" files that
// interpro.ini selects). The files are only read.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zrs {

// Results of Initialize.
constexpr int32_t kIntProNoProgram = -140;
constexpr int32_t kIntProNoConfig = -141;

struct TInterProContext {
  std::u16string Name;
  int32_t UsePSE = 0;
  std::u16string PSeDir;
  std::u16string PSeSecretKey;
  std::u16string Certificate;
};

// A configuration file read whole: sections with their keys in file order.
class TIntProIniFile;

class TInterProConfig {
 public:
  TInterProConfig();
  ~TInterProConfig();
  TInterProConfig(const TInterProConfig&) = delete;
  TInterProConfig& operator=(const TInterProConfig&) = delete;

  // Finds the RM client's configuration, else the InterPro client's: 0, kIntProNoProgram or
  // kIntProNoConfig (the result of the last search run). SearchDir may be empty.
  int32_t Initialize(const std::u16string& SearchDir);
  // Opens configuration file Num (from 0) and counts its contexts; an index beyond the list
  // leaves no file open.
  void ReadConfig(int32_t Num);
  // Reads context Num (from 1) of the open file into Context. Throws for a path value that is no
  // valid path and, in an RM-client file, for a number that names no context.
  void ReadContext(int32_t Num);

  int32_t ConfigCount() const { return FConfigCount; }
  int32_t ContextCount() const { return FContextCount; }
  const TInterProContext& Context() const { return FContext; }
  bool UseRMClientCfg() const { return FUseRMClientCfg; }
  const std::u16string& InstallDir() const { return FInstallDir; }
  const std::vector<std::u16string>& ConfigFiles() const { return FcfgList; }

  // The install directories remembered for the next search (process-wide; tests).
  static void ForgetInstallDirs();

 private:
  int32_t FindInstallDir(bool rmClient, const std::u16string& SearchDir);
  // The install folder found, else the one remembered from the last successful search.
  int32_t FindInstallDirOrLast(bool rmClient, const std::u16string& SearchDir);
  int32_t FindRMClientCfg(const std::u16string& SearchDir);
  int32_t FindInterProCfg(const std::u16string& SearchDir);
  std::u16string TextValue(const std::u16string& section, const std::u16string& key) const;
  int32_t IntegerValue(const std::u16string& section, const std::u16string& key) const;
  std::u16string PathValue(const std::u16string& section, const std::u16string& key) const;

  std::vector<std::u16string> FNames;
  bool FUseRMClientCfg = false;
  std::u16string FInstallDir;
  std::vector<std::u16string> FcfgList;
  int32_t FConfigCount = 0;
  std::unique_ptr<TIntProIniFile> FIniFile;
  TInterProContext FContext;
  int32_t FContextCount = 0;
};

}  // namespace zrs
