// mpro_sign: signing with the own key and checking signatures through the Message-PRO library,
// with the rule that refuses signers whose certificate carries a restricted extended key usage.
#include <string>

#include "framework/debug_log.h"
#include "framework/out_buffer.h"
#include "mpro_h.h"
#include "mpro_lib_blocks.h"
#include "mpro_threads.h"
#include "platform/text.h"

namespace zrs {

namespace {
std::u16string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return plat::Utf8ToUtf16(buf);
}

// Widens the library's verification flags for one operation and puts them back in every case.
class TVerifyFlagsScope {
 public:
  TVerifyFlagsScope(const TMProDLL& w, uint32_t extra, const char16_t* what) : w_(w) {
    ZRS_OUTSIDE_CALL(MPro(), GetCertificateVerifyFlags, &old_);
    if ((extra & ~old_) == 0) return;
    changed_ = true;
    ZRS_OUTSIDE_CALL(MPro(), SetCertificateVerifyFlags, old_ | extra);
    w_.Log(std::u16string(what) + u" - SetCertificateVerifyFlags " + Hex(old_) + u" or " + Hex(extra) + u" = " +
           Hex(old_ | extra));
  }
  ~TVerifyFlagsScope() {
    if (!changed_) return;
    try {
      ZRS_OUTSIDE_CALL(MPro(), SetCertificateVerifyFlags, old_);
    } catch (...) {
    }
  }
  bool Changed() const { return changed_; }
  uint32_t Old() const { return old_; }

 private:
  const TMProDLL& w_;
  uint32_t old_ = 0;
  bool changed_ = false;
};

// A certificate's issuer name (DER) and serial number as the library reads them; empty when it
// cannot read them.
std::string CertIdentity(const void* cert, int32_t length) {
  TMProLibrary& f = MPro();
  TCertContext ctx(ZRS_OUTSIDE_CALL(f, MP_GetCertificateContext, MP_ID_BUFFER, cert, length));
  TLibBuffer issuer;
  if (!ctx.ctx || ctx.Param(MP_CTX_ISSUER_NAME, 0, issuer) != 0 || issuer.n <= 0) return {};
  char* serial = ZRS_OUTSIDE_CALL(f, GetCertificateSerialBuffer, cert, length);
  if (!serial) return {};
  std::string id = issuer.Bytes() + '\0' + serial;
  ZRS_OUTSIDE_CALL(f, FreeBuffer, serial);
  return id;
}
}  // namespace

int32_t TMProDLL::CheckHardwareDigestReader() {
  const TMProSecKeysParams p = Params();
  if (!p.UseHardwareDigest || plat::UpperCase16(GetKeyLocation()).rfind(u"PKCS11", 0) != 0) return 0;
  return plat::UpperCase16(plat::Cp1251ToUtf16(p.ReaderName)).rfind(u"SAFETECH SAFETOUCH", 0) == 0 ? 0 : -9;
}

int32_t TMProDLL::AddSelfSigner(MP_SIGN_CTX* ctx) {
  const TMProSecKeysParams p = Params();
  if (p.SelfCert.empty()) {
    // The own certificate held as a buffer is named to the library by its serial number.
    auto held = SelfCertificate();
    if (!held) return MP_E_NO_CURRENT_CERT;
    if (!IsEKUAllowed(p.Sign_EKU_restriction, held->ExtKeyUsage)) return -132;
    const std::string sn = plat::Utf16ToCp1251(held->SN);
    return ZRS_OUTSIDE_CALL(MPro(), AddSigner, ctx, MP_ID_SERIAL, sn.c_str(), 0);
  }
  if (!p.Sign_EKU_restriction.empty()) {
    std::u16string eku;
    if (int32_t r = GetExtKeyUsageByCertFile(p.SelfCert, eku)) return r;
    if (!IsEKUAllowed(p.Sign_EKU_restriction, eku)) return -132;
  }
  const std::string file = plat::Utf16ToCp1251(p.SelfCert);
  return ZRS_OUTSIDE_CALL(MPro(), AddSigner, ctx, MP_ID_FILE, file.c_str(), 0);
}

int32_t TMProDLL::ISignData(void* Data, int32_t Size, void* SignBuf, int32_t& SignSize, bool bTest) {
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  if (!bTest && (!Data || Size < 1)) return MP_E_NULL_PARAM;
  if (int32_t r = CheckHardwareDigestReader()) return r;
  TMProSecKeysParams p = Params();
  if (int32_t r = CheckSecretKeyDeviceID(p.TokenPrefix, GetKeyLocation(), p.TokenID, false)) return r;
  MP_SIGN_CTX* ctx = ZRS_OUTSIDE_CALL(f, GetSignCTX);
  if (!ctx) return MP_E_ALLOC;
  int32_t r = 0;
  bool inserted = false;
  try {
    [&] {
      if (p.IncludeCertInSign) {
        if ((r = ZRS_OUTSIDE_CALL(f, InsertCertificateToSign, 1)) != 0) return;
        inserted = true;
        Log(u"ISignData. InsertCertificateToSign ON");
      }
      uint32_t flags = 0;
      if ((r = ZRS_OUTSIDE_CALL(f, GetPKCS7Flags, &flags)) != 0) return;
      const bool hw = (flags & MP_PKCS7_HARDWARE_DIGEST) != 0;
      if (hw != p.UseHardwareDigest &&
          (r = ZRS_OUTSIDE_CALL(f, SetPKCS7Flags, p.UseHardwareDigest ? flags | MP_PKCS7_HARDWARE_DIGEST
                                                                       : flags & ~MP_PKCS7_HARDWARE_DIGEST)) != 0)
        return;
      if ((r = AddSelfSigner(ctx)) != 0 || bTest) return;
      // The signature goes where the caller said, within the capacity the caller gave.
      void* out = SignBuf ? SignBuf : Data;
      int32_t capacity = SignSize;
      auto sign = [&] { r = ZRS_OUTSIDE_CALL(f, SignBufferEx, ctx, Data, Size, &out, &capacity, SignBuf ? 1 : 0); };
      if (NeedThread() && p.UseHardwareDigest) {
        // The library's settings belong to the thread: the worker takes this one's.
        uint32_t pkcs7 = 0, verify = 0;
        if ((r = ZRS_OUTSIDE_CALL(f, GetPKCS7Flags, &pkcs7)) != 0) return;
        if ((r = ZRS_OUTSIDE_CALL(f, GetCertificateVerifyFlags, &verify)) != 0) return;
        RunInWorkerThread([&] {
          if ((r = ApplyThreadSettings()) == 0 && (r = ZRS_OUTSIDE_CALL(f, SetPKCS7Flags, pkcs7)) == 0 &&
              (r = ZRS_OUTSIDE_CALL(f, SetCertificateVerifyFlags, verify)) == 0 &&
              (r = ZRS_OUTSIDE_CALL(f, InsertCertificateToSign, inserted ? 1 : 0)) == 0)
            sign();
        });
      } else {
        sign();
      }
      SignSize = capacity;
    }();
  } catch (...) {
    ZRS_OUTSIDE_CALL(f, FreeSignCTX, ctx);
    if (inserted) ZRS_OUTSIDE_CALL(f, InsertCertificateToSign, 0);
    throw;
  }
  ZRS_OUTSIDE_CALL(f, FreeSignCTX, ctx);
  if (inserted) {
    ZRS_OUTSIDE_CALL(f, InsertCertificateToSign, 0);
    Log(u"ISignData. InsertCertificateToSign OFF");
  }
  return r;
}

int32_t TMProDLL::SignData(TTime NewSKeyTimeOut, void* Data, int32_t Size, void* SignBuf, int32_t& SignSize, bool bTest) {
  TCryptoOperationsLock lock(*this, true, false, NewSKeyTimeOut);
  if (!lock.Locked()) return lock.Result();
  int32_t r = 0;
  TVerifyFlagsScope flags(*this, Params().CertificateVerifyFlagOnSign, u"SignData");
  r = ISignData(Data, Size, SignBuf, SignSize, bTest);
  Log(u"SignData - Result=" + plat::DecimalText(r));
  if (flags.Changed()) Log(u"SignData - Re SetCertificateVerifyFlags " + Hex(flags.Old()));
  return r;
}

int32_t TMProDLL::VerifySigner(TTime NewSKeyTimeOut) {
  int32_t none = 0;
  return SignData(NewSKeyTimeOut, nullptr, 0, nullptr, none, true);
}

int32_t TMProDLL::AddSignerCertificates(MP_SIGN_CTX* ctx, const void* Msg, int32_t MsgLen, std::u16string& UID,
                                        std::string& firstCert) {
  TMProLibrary& f = MPro();
  int32_t type = -1;
  MP_PKCS7_CTX* p7 = nullptr;
  if (int32_t r = ZRS_OUTSIDE_CALL(f, GetPKCS7TypeBufferEx, Msg, MsgLen, &type, &p7)) return r;
  int32_t result = MP_E_NO_SIGNATURES;
  if (type == MP_PKCS7_SIGNED) {
    const int32_t n = ZRS_OUTSIDE_CALL(f, GetPKCS7SignatureNumber, p7);
    for (int32_t i = 0; i < n; ++i) {
      char* serial = ZRS_OUTSIDE_CALL(f, GetPKCS7SignatureSerial, p7, i);
      if (!serial) break;
      const std::u16string sn = plat::Cp1251ToUtf16(serial);
      ZRS_OUTSIDE_CALL(f, FreeBuffer, serial);
      TLockedCertificate entry(CertStorePub, sn);
      if (!entry) {
        result = MP_E_SIGNER_CERT_NOT_FOUND;
        break;
      }
      result = ZRS_OUTSIDE_CALL(f, AddSigner, ctx, MP_ID_BUFFER, entry.Bytes, entry.Size);
      if (result != 0) break;
      if (UID.empty()) {
        UID = entry.UID;
        firstCert.assign(static_cast<const char*>(entry.Bytes), static_cast<size_t>(entry.Size));
      }
    }
  }
  ZRS_OUTSIDE_CALL(f, FreePKCS7CTX, p7);
  return result;
}

int32_t TMProDLL::CheckSignerIsPartner(MP_SIGN_CTX* ctx, const std::string& partnerCert, const std::u16string& uid) {
  // The partner was found by the serial number alone: the certificate that confirmed the first
  // signature must be that partner's, issuer included, or another CA's certificate with the same
  // serial would speak under the partner's name.
  TMProLibrary& f = MPro();
  void* cert = nullptr;
  int32_t len = 0;
  int32_t r = ZRS_OUTSIDE_CALL(f, GetSignatureCertInBuffer, ctx, 0, &cert, &len);
  std::string used;
  if (r == 0 && cert) used = CertIdentity(cert, len);
  if (cert) ZRS_OUTSIDE_CALL(f, FreeBuffer, cert);
  const std::string partner = CertIdentity(partnerCert.data(), static_cast<int32_t>(partnerCert.size()));
  if (used.empty() || partner.empty() || used != partner) {
    Log(u"IVerifyData - The signer is not the partner " + uid + u" of the same serial number");
    return MP_E_SIGNER_CERT_NOT_FOUND;
  }
  return 0;
}

int32_t TMProDLL::CheckSignatureExtKeyUsage(MP_SIGN_CTX* ctx, int32_t index) {
  const std::u16string restriction = Params().Sign_EKU_restriction;
  if (restriction.empty()) return 0;
  TMProLibrary& f = MPro();
  void* cert = nullptr;
  int32_t len = 0;
  if (int32_t r = ZRS_OUTSIDE_CALL(f, GetSignatureCertInBuffer, ctx, index, &cert, &len)) {
    Log(u"CheckSignatureExtKeyUsage - Can not read signer certificate (code " + plat::DecimalText(r) + u")");
    return r;
  }
  std::u16string eku;
  const int32_t r = GetExtKeyUsageByCert(cert, len, eku);
  ZRS_OUTSIDE_CALL(f, FreeBuffer, cert);
  if (r != 0) {
    Log(u"CheckSignatureExtKeyUsage - Can not GetExtKeyUsageByCert (code " + plat::DecimalText(r) + u")");
    return r;
  }
  return IsEKUAllowed(restriction, eku) ? 0 : -132;
}

int32_t TMProDLL::IVerifyData(void* Data, int32_t& Size, std::u16string& UID, int32_t SignSize, const void* SignBuf) {
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  UID.clear();
  if (!Data) return MP_E_NULL_PARAM;
  MP_SIGN_CTX* ctx = ZRS_OUTSIDE_CALL(f, GetSignCTX);
  if (!ctx) return MP_E_ALLOC;
  int32_t r = 0;
  // The content of an attached message goes into a buffer of the library's; the caller's buffer
  // gets it only when the check succeeded, so a failed check leaves the message as it was.
  void* content = nullptr;
  int32_t length = 0;
  try {
    std::u16string first;
    std::string firstCert;
    r = SignBuf ? AddSignerCertificates(ctx, SignBuf, SignSize, first, firstCert)
                : AddSignerCertificates(ctx, Data, Size, first, firstCert);
    if (r == 0) {
      if (SignBuf)
        r = ZRS_OUTSIDE_CALL(f, CheckBufferSignEx, ctx, SignBuf, SignSize, nullptr, nullptr, 0, Data, Size);
      else
        r = ZRS_OUTSIDE_CALL(f, CheckBufferSignEx, ctx, Data, Size, &content, &length, 1, nullptr, Size);
      if (ZRS_OUTSIDE_CALL(f, GetSignatureCount, ctx) > 0) {
        UID = first;
        r = ZRS_OUTSIDE_CALL(f, GetSignatureStatus, ctx, 0);  // the first signature decides
        if (r == 0) r = CheckSignerIsPartner(ctx, firstCert, first);
        if (r == 0) r = CheckSignatureExtKeyUsage(ctx, 0);
      }
      if (r == 0 && !SignBuf) {
        // A message whose first signature holds but that produced no content is no success.
        // The content goes back into the caller's message buffer, within its size.
        r = !content || length < 0 ? MP_E_READ_INPUT
                                   : CopyToOutBuffer(MP_E_READ_INPUT, content, static_cast<size_t>(length), Data, &Size);
      }
    }
  } catch (...) {
    if (content) ZRS_OUTSIDE_CALL(f, FreeBuffer, content);
    ZRS_OUTSIDE_CALL(f, FreeSignCTX, ctx);
    throw;
  }
  if (content) ZRS_OUTSIDE_CALL(f, FreeBuffer, content);
  ZRS_OUTSIDE_CALL(f, FreeSignCTX, ctx);
  if (r != 0) UID.clear();
  return r;
}

int32_t TMProDLL::VerifyData(TTime NewSKeyTimeOut, void* Data, int32_t& Size, const void* SignBuf, int32_t SignSize,
                             std::u16string& UID) {
  TCryptoOperationsLock lock(*this, false, true, NewSKeyTimeOut);
  if (!lock.Locked()) return lock.Result();
  int32_t r = 0;
  r = IVerifyData(Data, Size, UID, SignSize, SignBuf);
  if (r != 0) {
    // A second attempt with wider flags only shows in the log: the first code stands unless the
    // second attempt fails too.
    TVerifyFlagsScope flags(*this, 0x0B, u"VerifyData");
    if (flags.Changed()) {
      const int32_t second = IVerifyData(Data, Size, UID, SignSize, SignBuf);
      if (second != 0) {
        r = second;
        Log(u"VerifyData - Set new Result=" + plat::DecimalText(r));
      }
    }
  }
  return r;
}

int32_t TMProDLL::VerifyDataWOCheckValidity(TTime NewSKeyTimeOut, void* Data, int32_t& Size, const void* SignBuf,
                                            int32_t SignSize, std::u16string& UID) {
  if (int32_t r = ApplyThreadSettings()) return r;
  TWriteLock lock(MesproCache);
  if (!GetCryptodataFromCache(false, true))
    if (int32_t r = LoadCryptoDataInCache(false, true, true, NewSKeyTimeOut)) return r;
  TVerifyFlagsScope flags(*this, 0x03, u"VerifyDataWOCheckValidity");
  return IVerifyData(Data, Size, UID, SignSize, SignBuf);
}

int32_t TMProDLL::GetSignatureValue(const void* CmsBuf, int32_t CmsLen, std::string& Sign) {
  if (!CmsBuf) return MP_E_NULL_PARAM;
  TMProLibrary& f = MPro();
  ZRS_OUTSIDE_CALL(f, ClearLastTokenError);
  if (int32_t r = InitializeThreadData()) return r;
  int32_t type = -1;
  MP_PKCS7_CTX* p7 = nullptr;
  if (int32_t r = ZRS_OUTSIDE_CALL(f, GetPKCS7TypeBufferEx, CmsBuf, CmsLen, &type, &p7)) return r;
  int32_t r = MP_E_NULL_PARAM;
  if (type == MP_PKCS7_SIGNED) {
    void* value = nullptr;
    int32_t len = 0;
    r = ZRS_OUTSIDE_CALL(f, GetPKCS7Param, p7, MP_PKCS7_PARAM_SIGNATURE, 0, nullptr, &value, &len);
    if (r == 0) Sign.assign(static_cast<char*>(value), static_cast<size_t>(len));
    if (value) ZRS_OUTSIDE_CALL(f, FreeBuffer, value);
  }
  ZRS_OUTSIDE_CALL(f, FreePKCS7CTX, p7);
  return r;
}

}  // namespace zrs
