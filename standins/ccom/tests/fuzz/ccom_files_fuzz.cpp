// The files of the CryptoCom library and engine over any bytes. The first byte picks the reader:
//   0  a disk key container: the rest is its four objects (kek, masks, mk, rand), cut at the
//      part separator; an opened container written again must read back to the same values;
//   1  a token's description file (.token) and a container object on that token; a login that
//      succeeds must give the PIN that the password callback answered;
//   2  a public-key file, as a buffer and as a file; a file in the writer's form must come out
//      of the writer byte for byte;
//   3  an object name; a token path shown and parsed again must name the same object;
//   4  a container's values (kek, masks, rand, mk, cut at the part separator) that the library
//      seals under the target's own home key and opens again: what lies behind the seal is read
//      whatever the mutation, and must come back the same.
// Every reader must end in a value or an error result, never a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ccm3x_ops.h"
#include "errors.h"
#include "pse.h"
#include "testsupport/fuzz_files.h"
#include "token_tree.h"

namespace {

constexpr char kPassword[] = "fuzz-pass";
const char* const kObjectNames[] = {"kek.opq", "masks.db3", "mk.db3", "rand.opq"};

std::string gDir;
// Off while a container is written again: it is then sealed under the home key, which costs no
// password derivation.
bool gAnswerPasswords = true;

int CCOM_CDECL Password(char* buf, int size, int, const char*) {
  int n = int(sizeof(kPassword) - 1);
  if (!gAnswerPasswords || size < n) return 0;
  std::memcpy(buf, kPassword, size_t(n));
  return n;
}

bool SameValues(const ccom_pse_ctx& a, const ccom_pse_ctx& b) {
  return std::memcmp(a.kek, b.kek, sizeof a.kek) == 0 && std::memcmp(a.masks, b.masks, sizeof a.masks) == 0 &&
         std::memcmp(a.rand, b.rand, sizeof a.rand) == 0 && std::memcmp(a.mkey, b.mkey, sizeof a.mkey) == 0;
}

void Container(std::string_view input) {
  const std::string dir = gDir + "/pse";
  auto parts = fuzzsupport::SplitParts(input, 4);
  for (size_t i = 0; i < 4; ++i) fuzzsupport::WriteFile(dir + "/" + kObjectNames[i], parts[i]);
  ccom_pse_ctx ctx;
  ctx.path = dir;
  try {
    ccom::PseRead(ctx);
  } catch (const ccom::Error&) {
    return;
  }
  if (!ctx.pse.open) std::abort();
  // What opened is written again elsewhere and must read back the same.
  ccom_pse_ctx copy;
  std::memcpy(copy.kek, ctx.kek, sizeof ctx.kek);
  std::memcpy(copy.masks, ctx.masks, sizeof ctx.masks);
  std::memcpy(copy.rand, ctx.rand, sizeof ctx.rand);
  std::memcpy(copy.mkey, ctx.mkey, sizeof ctx.mkey);
  copy.haveValues = true;
  copy.path = gDir + "/pse-again";
  gAnswerPasswords = false;
  ccom::PseWrite(copy);
  ccom_pse_ctx again;
  again.path = copy.path;
  ccom::PseRead(again);
  gAnswerPasswords = true;
  if (!SameValues(ctx, again)) std::abort();
}

void SealedContainer(std::string_view input) {
  auto parts = fuzzsupport::SplitParts(input, 4);
  ccom_pse_ctx ctx;
  auto fill = [](uint8_t* to, size_t n, std::string_view from) {
    if (!from.empty()) std::memcpy(to, from.data(), std::min(n, from.size()));
  };
  fill(ctx.kek, sizeof ctx.kek, parts[0]);
  fill(ctx.masks, sizeof ctx.masks, parts[1]);
  fill(ctx.rand, sizeof ctx.rand, parts[2]);
  fill(ctx.mkey, sizeof ctx.mkey, parts[3]);
  ctx.haveValues = true;
  ctx.path = gDir + "/pse-sealed";
  gAnswerPasswords = false;
  ccom_pse_ctx again;
  again.path = ctx.path;
  try {
    ccom::PseWrite(ctx);
    ccom::PseRead(again);
  } catch (const ccom::Error&) {
    gAnswerPasswords = true;
    return;  // values the library refuses to keep
  }
  gAnswerPasswords = true;
  if (!again.pse.open || !SameValues(ctx, again)) std::abort();
}

void Token(std::string_view input) {
  auto parts = fuzzsupport::SplitParts(input, 2);
  const std::string folder = ccom::TokenFolder("ETOKEN", 0);
  fuzzsupport::WriteFile(folder + "/.token", parts[0]);
  fuzzsupport::WriteFile(folder + "/0001/A001", parts[1]);
  ccom::TokenAttribute("ETOKEN", 0, "id");
  ccom::TokenAttribute("ETOKEN", 0, "label");
  auto path = ccom::ParseTokenPath("ETOKEN0:\\0001\\A001");
  if (!path) std::abort();
  try {
    std::string secret = ccom::TokenSecret(*path);
    if (!secret.empty() && secret != kPassword) std::abort();
  } catch (const ccom::Error&) {
  }
  ccom_pse_ctx ctx;
  ctx.path = "ETOKEN0:\\0001";
  try {
    ccom::PseRead(ctx);
  } catch (const ccom::Error&) {
  }
  ccom::TokenLogoutAll();
}

void PublicKeyFile(std::string_view input) {
  zrs::TCCom3x_CashNode node;
  if (zrs::InitCashNodeByBuffer(input.data(), input.size(), node) == 0) {
    if (node.PKeysSize < 0 || node.PKeysSize > 65 || node.SignSize < 0 || node.SignSize > 64) std::abort();
    const std::string header = zrs::PKeyHeaderBytes(node);
    const std::string file = zrs::PKeyFileBytes(node);
    if (file.compare(0, header.size(), header) != 0) std::abort();
    // The writer puts the sizes of a 64-byte signature and one subject line after the UID:
    // a file of that form is the writer's own output.
    const uint32_t h = uint32_t(uint8_t(input[4])) | uint32_t(uint8_t(input[5])) << 8 |
                       uint32_t(uint8_t(input[6])) << 16 | uint32_t(uint8_t(input[7])) << 24;
    if (node.SignSize == 64 && h == node.UID.size() + node.Subject.size() + 6 && file != input) std::abort();
    zrs::TCCom3x_CashNode again;
    if (node.SignSize == 64 && zrs::InitCashNodeByBuffer(file.data(), file.size(), again) != 0) std::abort();
  }
  const std::string name = gDir + "/key.pub";
  fuzzsupport::WriteFile(name, input);
  zrs::InitCashNodeByFile(name, node);
}

void ObjectName(std::string_view input) {
  auto path = ccom::ParseTokenPath(input);
  if (!path) return;
  const std::string shown = ccom::TokenDisplayPath(*path);
  auto again = ccom::ParseTokenPath(shown);
  if (!again || again->device != path->device || again->slot != path->slot || again->parts != path->parts)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = fuzzsupport::TempDir("fuzz-ccom-files");
  const std::string home = gDir + "/home";
  setenv("ZRS_CCOM_HOME", home.c_str(), 1);
  fuzzsupport::MakeDirs(home);
  fuzzsupport::MakeDirs(gDir + "/pse");
  fuzzsupport::MakeDirs(ccom::TokenFolder("ETOKEN", 0) + "/0001");
  // A fixed home key, so that containers written without a password open in every run.
  fuzzsupport::WriteFile(home + "/pse.key", std::string(32, '\x5a'));
  ccom::SetPasswordCallback(Password);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzsupport::Reader readers[] = {Container, Token, PublicKeyFile, ObjectName, SealedContainer};
  return fuzzsupport::RunPickedReader(data, size, readers);
}
