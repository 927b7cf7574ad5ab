// gost_key_transfer: token keys made in a verification context and handed into the container
// through ephemeral-key agreement.
#include "gost_key_transfer.h"

#include <vector>

#include "platform/secure_wipe.h"
#include "signing_context.h"
#include "worker_threads.h"

namespace zrs {

namespace {

// The algorithms of the transfer for a provider type: the key pair, the ephemeral agreement
// keys and the key-export algorithm of the agreed keys.
struct TTransferAlgs {
  DWORD ProvType;
  ALG_ID KeyAlg, EphemAlg, ExportAlg;
};
// One row per provider type. The two 2012 rows differ in key and ephemeral algorithms but share
// the export algorithm. The first row must stay first, because key generation falls back to it for
// a type not listed.
constexpr TTransferAlgs kTransferAlgs[] = {
    {PROV_GOST_2001_DH, CALG_DH_EL_SF, CALG_DH_EL_EPHEM, CALG_PRO_EXPORT},
    {PROV_GOST_2012_256, CALG_DH_GR3410_12_256_SF, CALG_DH_GR3410_12_256_EPHEM, CALG_PRO12_EXPORT},
    {PROV_GOST_2012_512, CALG_DH_GR3410_12_512_SF, CALG_DH_GR3410_12_512_EPHEM, CALG_PRO12_EXPORT},
};

// The result points into the static table and is null for a type without a row.
const TTransferAlgs* TransferAlgsOf(DWORD provType) {
  for (const auto& a : kTransferAlgs)
    if (a.ProvType == provType) return &a;
  return nullptr;
}

constexpr DWORD kPP_TransferCarrier = 107;
constexpr size_t kTransferCarrierBytes = 20;

// A key blob: exported with a size query first; wiped when it goes.
struct TKeyBlob {
  std::vector<BYTE> Data;
  // The blobs are locals of the transfer, so the wrapped private key is wiped on its early returns
  // as well.
  ~TKeyBlob() { plat::SecureWipe(Data.data(), Data.size()); }
};

}  // namespace

// The destination is changed only by the last call: when either read fails, Dst keeps the
// parameter it had.
int32_t CopyDHKeyParam(TCryptoAPI20_DLL& dll, DWORD Param, HCRYPTKEY Src, HCRYPTKEY Dst) {
  TCapiAdvapi32& a = *dll.Advapi();
  DWORD len = 0;
  if (!a.CryptGetKeyParam(Src, Param, nullptr, &len, 0)) return LastCryptoError(u"CopyDHKeyParam - FGetKeyParam (1)");
  std::vector<BYTE> value(len);
  if (!a.CryptGetKeyParam(Src, Param, value.data(), &len, 0)) return LastCryptoError(u"CopyDHKeyParam - FGetKeyParam (2)");
  if (!a.CryptSetKeyParam(Dst, Param, value.data(), 0)) return LastCryptoError(u"CopyDHKeyParam - FSetKeyParam");
  return 0;
}

bool GeneratesKeyThroughTransfer(const TCryptoAPI20_DLL& dll) {
  // The table test matters as much as the thread rule: with it true, the transfer finds its own
  // row and does not use the fallback.
  return NeedThread(dll) && TransferAlgsOf(dll.FProviderType) != nullptr;
}

// Works in four stages: make an exportable pair in a temporary context, agree a key on each side
// from two ephemeral keys, export the pair under the temporary side's agreed key, and import it
// into Target under the other. On success the caller owns Key; on failure Key is 0. Target stays
// open in both cases.
int32_t GenerateKeyAndWriteItInContext(TCryptoAPI20_DLL& dll, HCRYPTPROV Target, HCRYPTKEY& Key, DWORD Flags) {
  Key = 0;
  TCapiAdvapi32& a = *dll.Advapi();
  // A provider outside the table still gets the GOST R 34.10-2001 algorithms, which it refuses.
  const TTransferAlgs& algs = TransferAlgsOf(dll.FProviderType) ? *TransferAlgsOf(dll.FProviderType) : kTransferAlgs[0];
  // Zero marks a handle as not made, which the cleanup at the end relies on; so each failing step
  // puts its handle back to 0.
  HCRYPTPROV temp = 0;
  HCRYPTKEY newKey = 0, receiver = 0, sender = 0, targetAgree = 0, tempAgree = 0;
  TKeyBlob senderPub, receiverPub, wrapped;
  // With wrapKey 0 the blob is exported in the open, as the public keys are; the private key
  // passes the agreed key here. The final resize keeps just the bytes written, and the import
  // takes its length from the vector.
  const auto exportBlob = [&](HCRYPTKEY key, HCRYPTKEY wrapKey, DWORD type, TKeyBlob& blob, const char16_t* sizeStep,
                              const char16_t* dataStep) -> int32_t {
    DWORD len = 0;
    if (!a.CryptExportKey(key, wrapKey, type, 0, nullptr, &len)) return LastCryptoError(sizeStep);
    blob.Data.resize(len);
    if (!a.CryptExportKey(key, wrapKey, type, 0, blob.Data.data(), &len)) return LastCryptoError(dataStep);
    blob.Data.resize(len);
    return 0;
  };
  // The public key of `peer` imported into `into` with `own`: their agreed key.
  struct TAgreeSteps {
    const char16_t *ExportSize, *Export, *Import;
  };
  // Importing a public key blob with one's own ephemeral key as the import key makes CryptoAPI
  // compute the agreement instead of storing the peer's key. The agreed handle belongs to the
  // context named by `into`.
  const auto agree = [&](HCRYPTKEY peer, HCRYPTPROV into, HCRYPTKEY own, TKeyBlob& blob, HCRYPTKEY& agreed,
                         const TAgreeSteps& steps) -> int32_t {
    if (int32_t r = exportBlob(peer, 0, PUBLICKEYBLOB, blob, steps.ExportSize, steps.Export)) return r;
    if (!a.CryptImportKey(into, blob.Data.data(), DWORD(blob.Data.size()), own, 0, &agreed)) {
      agreed = 0;
      return LastCryptoError(steps.Import);
    }
    return 0;
  };
  const auto setExportAlg = [&](HCRYPTKEY key) {
    ALG_ID alg = algs.ExportAlg;
    return a.CryptSetKeyParam(key, KP_ALGID, reinterpret_cast<const BYTE*>(&alg), 0);
  };
  // The steps run in a lambda so that each early return still reaches the cleanup below.
  int32_t result = [&]() -> int32_t {
    // A verification context has no persistent container, so the pair generated in it disappears
    // when the context is released.
    if (!a.CryptAcquireContext(&temp, nullptr, dll.ProviderNameOrNil(), dll.FProviderType, CRYPT_VERIFYCONTEXT)) {
      temp = 0;
      return LastCryptoError(u"GenerateKeyAndWriteItInContext - CryptAcquireContext");
    }
    // The exportable flag is added whatever the caller asked for, because the pair must leave this
    // context by export.
    if (!a.CryptGenKey(temp, algs.KeyAlg, Flags | CRYPT_EXPORTABLE, &newKey)) {
      newKey = 0;
      return LastCryptoError(u"GenerateKeyAndWriteItInContext - CryptGenKey");
    }
    // CRYPT_PREGEN leaves the receiver unfinished: its parameters can still be set, and its secret
    // is made later through KP_X.
    if (!a.CryptGenKey(Target, algs.EphemAlg, CRYPT_EXPORTABLE | CRYPT_PREGEN, &receiver)) {
      receiver = 0;
      return LastCryptoError(u"GenerateKeyAndWriteItInContext - CryptGenKey DHKeyReceiver");
    }
    if (!a.CryptGenKey(temp, algs.EphemAlg, CRYPT_EXPORTABLE, &sender)) {
      sender = 0;
      return LastCryptoError(u"GenerateKeyAndWriteItInContext - CryptGenKey DHKeySender");
    }
    // The receiver's key is made with the sender's parameter sets, so that the two agree.
    for (DWORD param : {KP_HASHOID, KP_DHOID})
      if (int32_t r = CopyDHKeyParam(dll, param, sender, receiver)) return r;
    // Setting KP_X with null data makes the provider generate the secret and finish the key. It
    // has to follow the parameter copy and precede the export of the receiver's public key.
    if (!a.CryptSetKeyParam(receiver, KP_X, nullptr, 0))
      return LastCryptoError(u"GenerateKeyAndWriteItInContext - CryptSetKeyParam KP_X");
    // The two agreements mirror each other: sender's public key with receiver's secret in Target,
    // then receiver's public key with sender's secret in temp. Both sides reach the same key
    // without either secret leaving its context.
    if (int32_t r = agree(sender, Target, receiver, senderPub, targetAgree,
                          {u"GenerateKeyAndWriteItInContext - CryptExportKey1",
                           u"GenerateKeyAndWriteItInContext - CryptExportKey2",
                           u"GenerateKeyAndWriteItInContext - CryptImportKey3"}))
      return r;
    if (int32_t r = agree(receiver, temp, sender, receiverPub, tempAgree,
                          {u"GenerateKeyAndWriteItInContext - CryptExportKey4",
                           u"GenerateKeyAndWriteItInContext - CryptExportKey5",
                           u"GenerateKeyAndWriteItInContext - CryptImportKey6"}))
      return r;
    // Both agreed keys need the same export algorithm before either is used, since one wraps what
    // the other unwraps.
    if (!setExportAlg(targetAgree) || !setExportAlg(tempAgree))
      return LastCryptoError(u"GenerateKeyAndWriteItInContext - CryptSetKeyParam 1");
    if (int32_t r = exportBlob(newKey, tempAgree, PRIVATEKEYBLOB, wrapped, u"GenerateKeyAndWriteItInContext - CryptExportKey7",
                               u"GenerateKeyAndWriteItInContext - CryptExportKey8"))
      return r;
    BYTE carrier[kTransferCarrierBytes] = {4};
    // The parameter is set on Target before the import that follows, and a refusal ends the
    // transfer with no key imported.
    if (!a.CryptSetProvParam(Target, kPP_TransferCarrier, carrier, 0))
      return LastCryptoError(u"GenerateKeyAndWriteItInContext - CryptImport private Key (finish)");
    // The container key is exportable only when the caller's flags ask for it.
    if (!CryptImportKeyInThread(dll, Target, wrapped.Data.data(), DWORD(wrapped.Data.size()), targetAgree,
                                Flags & CRYPT_EXPORTABLE, &Key)) {
      Key = 0;
      return LastCryptoError(u"GenerateKeyAndWriteItInContext - CryptImportKeyInThread");
    }
    return 0;
  }();
  // Keys go before the context that holds them, as a handle is no longer valid once its context is
  // released. The imported Key is not in this list, because it is the caller's result.
  for (HCRYPTKEY k : {tempAgree, targetAgree, sender, receiver, newKey})
    if (k) a.CryptDestroyKey(k);
  if (temp) a.CryptReleaseContext(temp, 0);
  return result;
}

}  // namespace zrs
