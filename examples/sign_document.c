/* sign_document: signs, verifies, encrypts and decrypts a file with one engine type of signhub.
 *
 *   sign_document [-l signhub.so] ENGINE-TYPE PARAMS-FILE DOCUMENT [RECIPIENT-UID [STEPS]]
 *   sign_document [-l signhub.so] ENGINE-TYPE --list
 *
 * PARAMS-FILE holds "name=value" lines (UTF-8; "#" starts a comment; a name may also be the
 * parameter's number). STEPS is a comma list run in order; by default
 * "sign,verify,encrypt,decrypt". Besides those four:
 *   keygen          GenerateNewSEK: a new key and its certificate request
 *   newkeys         GenerateNewSSK: a new key set
 *   request=FILE    ExportObject 11: a key pair and request made on the token, into FILE
 *   import=K:FILE   Import kind K with the bytes of FILE
 *   register=FILE   one-time-password engines: the certificate of the password read from
 *                   standard input (ExportObject 28) into FILE, and imported for checks
 * Every password is read as one line of standard input. sign writes DOCUMENT.sig and encrypt
 * DOCUMENT.enc; verify and decrypt read them. Exits 0 when every step succeeded. It needs
 * nothing but signhub_api.h, otp_password_input.h (the one-time-password host dialog) and -ldl,
 * which `pkg-config --cflags --libs signhub` and CMake's signhub::api give; C11 with POSIX.
 */
#ifndef _POSIX_C_SOURCE
#define _POSIX_C_SOURCE 200809L /* readlink, isatty */
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "otp/otp_password_input.h"
#include "signhub/signhub_api.h"

static struct SignhubApi api;
static void* engine;

/* UTF-8 to zero-terminated UTF-16 (malloc'd); invalid sequences become U+FFFD. */
static char16_t* Utf16(const char* s) {
  size_t n = strlen(s), o = 0;
  char16_t* out = malloc((n + 1) * sizeof *out);
  if (!out) return NULL;
  for (size_t i = 0; i < n;) {
    unsigned char c = (unsigned char)s[i];
    unsigned long cp = 0xFFFD;
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) {
      ++i;
    } else {
      cp = len == 1 ? c : c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3F);
      i += len;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out[o++] = (char16_t)(0xD800 + (cp >> 10));
      out[o++] = (char16_t)(0xDC00 + (cp & 0x3FF));
    } else {
      out[o++] = (char16_t)cp;
    }
  }
  out[o] = 0;
  return out;
}

/* Zero-terminated UTF-16 to UTF-8 in a static buffer (for printing). */
static const char* Utf8(const char16_t* s) {
  static char buf[8192];
  size_t o = 0;
  for (size_t i = 0; s[i] && o + 5 < sizeof buf; ++i) {
    unsigned long cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (cp < 0x80) {
      buf[o++] = (char)cp;
    } else if (cp < 0x800) {
      buf[o++] = (char)(0xC0 | (cp >> 6));
      buf[o++] = (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      buf[o++] = (char)(0xE0 | (cp >> 12));
      buf[o++] = (char)(0x80 | ((cp >> 6) & 0x3F));
      buf[o++] = (char)(0x80 | (cp & 0x3F));
    } else {
      buf[o++] = (char)(0xF0 | (cp >> 18));
      buf[o++] = (char)(0x80 | ((cp >> 12) & 0x3F));
      buf[o++] = (char)(0x80 | ((cp >> 6) & 0x3F));
      buf[o++] = (char)(0x80 | (cp & 0x3F));
    }
  }
  buf[o] = 0;
  return buf;
}

/* Prints "Step: code text" and returns the code. */
static int32_t Report(const char* step, int32_t rc) {
  int32_t cap = api.GetMaxErrorStringLength(engine);
  char16_t* text = calloc((size_t)(cap > 0 ? cap : 0) + 1, sizeof *text);
  if (text && rc != 0) api.GetCryptoErrorString(engine, rc, text);
  printf("%s: %d%s%s\n", step, (int)rc, text && text[0] ? " " : "", text ? Utf8(text) : "");
  free(text);
  return rc;
}

/* The password source: one line of standard input. size counts characters with the zero. */
static SignhubBool SIGNHUB_CALL AskPassword(char16_t* buff, int32_t size) {
  char line[1024];
  if (size <= 0) return SignhubFalse;
  if (isatty(0)) fputs("password: ", stderr);
  if (!fgets(line, sizeof line, stdin)) return SignhubFalse;
  line[strcspn(line, "\r\n")] = 0;
  char16_t* p = Utf16(line);
  memset(line, 0, sizeof line);
  if (!p) return SignhubFalse;
  size_t n = 0;
  while (p[n]) ++n;
  SignhubBool ok = n < (size_t)size ? SignhubTrue : SignhubFalse;
  if (ok) memcpy(buff, p, (n + 1) * sizeof *p);
  memset(p, 0, n * sizeof *p);
  free(p);
  return ok;
}

/* The extended source, asked before an on-screen keyboard: an unattended program is asked first. */
static SignhubBool SIGNHUB_CALL AskPasswordEx(const char16_t* keyName, char16_t* buff, int32_t size) {
  (void)keyName;
  return AskPassword(buff, size);
}

static int SetParameters(const char* file) {
  FILE* f = fopen(file, "r");
  if (!f) {
    perror(file);
    return 0;
  }
  int32_t count = api.GetCryptoParamNumber(engine);
  int32_t cap = api.GetMaxCryptoParamNameLength(engine);
  char16_t* name = calloc((size_t)(cap > 0 ? cap : 0) + 1, sizeof *name);
  char line[4096];
  int ok = name != NULL;
  while (ok && fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = 0;
    char* eq = strchr(line, '=');
    if (line[0] == '#' || !eq) continue;
    *eq = 0;
    int32_t i = 1; /* parameters are numbered from 1 */
    for (; i <= count; ++i) {
      name[0] = 0;
      api.GetCryptoParamName(engine, i, name);
      if (strcmp(Utf8(name), line) == 0) break;
    }
    if (i > count) {
      fprintf(stderr, "no parameter \"%s\"\n", line);
      ok = 0;
      break;
    }
    char16_t* value = Utf16(eq + 1);
    int32_t rc = value ? api.SetCryptoParamValue(engine, i, value) : -1;
    free(value);
    if (rc != 0) {
      fprintf(stderr, "%s: ", line);
      Report("SetCryptoParamValue", rc);
      ok = 0;
    }
  }
  free(name);
  fclose(f);
  return ok;
}

static unsigned char* ReadFile(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* data = NULL;
  if (f && fseek(f, 0, SEEK_END) == 0 && (*size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0 &&
      (data = malloc((size_t)*size + 1)) != NULL && fread(data, 1, (size_t)*size, f) != (size_t)*size) {
    free(data);
    data = NULL;
  }
  if (f) fclose(f);
  if (!data) perror(path);
  return data;
}

static int WriteFile(const char* path, const void* data, int32_t size) {
  FILE* f = fopen(path, "wb");
  int ok = f && fwrite(data, 1, (size_t)size, f) == (size_t)size;
  if (f && fclose(f) != 0) ok = 0;
  if (!ok) perror(path);
  return ok;
}

/* The one-time-password engines' host dialog: the password is read from standard input, and
 * the check accepts only the certificate registered for it. */
static char* registered; /* base64 certificate of the user's password */
static int otpEngine;

static int32_t OTP_STDCALL OtpGet(POTPPasswordInput p) {
  snprintf(p->pswID, sizeof p->pswID, "sign_document");
  return 0;
}

static int32_t OTP_STDCALL OtpFree(POTPPasswordInput p) {
  memset(p->psw, 0, sizeof p->psw);
  return 0;
}

static int32_t OTP_STDCALL OtpCheck(POTPPasswordInput p) {
  return registered && p->PasswordCert && strcmp(registered, p->PasswordCert) == 0 ? 0 : 1;
}

static int32_t OTP_STDCALL OtpInput(POTPPasswordInput p, TOTPCheckPasswordCallBack check) {
  char16_t buff[sizeof p->psw];
  if (!AskPassword(buff, (int32_t)(sizeof buff / sizeof *buff))) return OTP_INPUT_CANCELLED;
  size_t n = 0;
  for (; buff[n] && n + 1 < sizeof p->psw; ++n) p->psw[n] = (char)buff[n];
  p->psw[n] = 0;
  memset(buff, 0, sizeof buff);
  return check(p) == 0 ? 0 : 2;
}

static int IsOtpEngine(const char* type) {
  return strcmp(type, "SMS") == 0 || strcmp(type, "Password") == 0 || strcmp(type, "eToken Pass") == 0;
}

static void InstallOtpDialog(void) {
  void* fns[4] = {(void*)0, (void*)0, (void*)0, (void*)0};
  TOTPGetPassword get = OtpGet;
  TOTPFreePassword release = OtpFree;
  TOTPInputPassword input = OtpInput;
  TOTPCheckPassword checkFn = OtpCheck;
  memcpy(&fns[0], &get, sizeof get);
  memcpy(&fns[1], &release, sizeof release);
  memcpy(&fns[2], &input, sizeof input);
  memcpy(&fns[3], &checkFn, sizeof checkFn);
  const int32_t kinds[4] = {OTP_CALLBACK_GET_PASSWORD, OTP_CALLBACK_FREE_PASSWORD, OTP_CALLBACK_INPUT_PASSWORD,
                            OTP_CALLBACK_CHECK_PASSWORD};
  for (int i = 0; i < 4; ++i) api.Import(engine, 15, kinds[i], fns[i], 0);
}

static void ListParameters(void) {
  int32_t count = api.GetCryptoParamNumber(engine);
  int32_t nameCap = api.GetMaxCryptoParamNameLength(engine), valueCap = api.GetMaxCryptoParamValueLength(engine);
  char16_t* name = calloc((size_t)(nameCap > 0 ? nameCap : 0) + 1, sizeof *name);
  char16_t* value = calloc((size_t)(valueCap > 0 ? valueCap : 0) + 1, sizeof *value);
  for (int32_t i = 1; name && value && i <= count; ++i) {
    name[0] = value[0] = 0;
    api.GetCryptoParamName(engine, i, name);
    api.GetCryptoParamValue(engine, i, value);
    printf("%d %s=", (int)i, Utf8(name));
    printf("%s\n", Utf8(value));
  }
  free(name);
  free(value);
}

/* The document and what the steps made of it. */
struct TWork {
  const char* document;
  char16_t* recipient;
  unsigned char* doc;
  long docSize;
};

static int Path(char* out, size_t size, const char* document, const char* ext) {
  return snprintf(out, size, "%s%s", document, ext) < (int)size;
}

/* SignData's size is the capacity going in. Too small a buffer gets the engine's own code and a
 * size that holds the signature (the README's table): grow to it and sign again. */
static int Sign(struct TWork* w) {
  char path[4096];
  int32_t cap = api.GetMaxSignatureLength(engine);
  if (cap <= 0) cap = 256;
  unsigned char* sig = NULL;
  int32_t size = 0, rc = -1;
  for (int tries = 0; tries < 4; ++tries) {
    unsigned char* grown = realloc(sig, (size_t)cap);
    if (!grown) break;
    sig = grown;
    size = cap;
    rc = api.SignData(engine, w->doc, (int32_t)w->docSize, sig, &size, u"");
    if (rc == 0 || size <= cap) break;
    cap = size;
  }
  int ok = sig && Report("SignData", rc) == 0 && size >= 0 && size <= cap &&
           Path(path, sizeof path, w->document, ".sig") && WriteFile(path, sig, size);
  free(sig);
  return ok;
}

static int Verify(struct TWork* w) {
  char path[4096];
  long n = 0;
  unsigned char* sig = Path(path, sizeof path, w->document, ".sig") ? ReadFile(path, &n) : NULL;
  int32_t cap = api.GetMaxUIDLength(engine);
  char16_t* signer = calloc((size_t)(cap > 0 ? cap : 0) + 1, sizeof *signer);
  int ok = sig && signer && n <= INT32_MAX &&
           Report("VerifyData", api.VerifyData(engine, w->doc, (int32_t)w->docSize, sig, (int32_t)n, signer)) == 0;
  if (ok) printf("signer: %s\n", Utf8(signer));
  free(signer);
  free(sig);
  return ok;
}

/* EncodeData works in place: the size going in is the document's length, and the buffer holds
 * it and the engine's addition for the recipients. */
static int Encrypt(struct TWork* w) {
  char path[4096];
  int32_t addition = api.GetMaxAdditionEx(engine, w->recipient);
  if (addition < 0) addition = api.GetMaxEncodeAddition(engine);
  unsigned char* env = malloc((size_t)w->docSize + (size_t)(addition > 0 ? addition : 0) + 1);
  int32_t size = (int32_t)w->docSize;
  if (env) memcpy(env, w->doc, (size_t)w->docSize);
  int ok = env && Report("EncodeData", api.EncodeData(engine, env, &size, w->recipient)) == 0 &&
           Path(path, sizeof path, w->document, ".enc") && WriteFile(path, env, size);
  free(env);
  return ok;
}

/* DecodeData works in place too: in, the envelope's length; out, the document's. */
static int Decrypt(struct TWork* w) {
  char path[4096];
  long n = 0;
  unsigned char* env = Path(path, sizeof path, w->document, ".enc") ? ReadFile(path, &n) : NULL;
  int32_t size = (int32_t)n;
  int ok = env && n <= INT32_MAX && Report("DecodeData", api.DecodeData(engine, env, &size, u"")) == 0;
  if (ok && (size != (int32_t)w->docSize || memcmp(env, w->doc, (size_t)w->docSize) != 0)) {
    fprintf(stderr, "the decrypted text differs from the document\n");
    ok = 0;
  }
  free(env);
  return ok;
}

/* One call with room to spare: each call makes a new key pair, so there is no size query. */
static int Request(const char* file) {
  int32_t size = 64 * 1024;
  unsigned char* req = malloc((size_t)size);
  int ok = req && Report("ExportObject 11", api.ExportObject(engine, 11, NULL, 0, 0, req, &size)) == 0 &&
           WriteFile(file, req, size);
  free(req);
  return ok;
}

static int ImportFile(const char* arg) {
  char* end = NULL;
  long kind = strtol(arg, &end, 10);
  if (end == arg || *end != ':') {
    fprintf(stderr, "import takes KIND:FILE\n");
    return 0;
  }
  long n = 0;
  unsigned char* data = ReadFile(end + 1, &n);
  int ok = data && n <= INT32_MAX && Report("Import", api.Import(engine, (int32_t)kind, 0, data, (int32_t)n)) == 0;
  if (ok && otpEngine && kind == 11) { /* the registered password's certificate, for the check */
    char* cert = realloc(data, (size_t)n + 1);
    if (cert) {
      cert[n] = 0;
      free(registered);
      registered = cert;
      return ok;
    }
  }
  free(data);
  return ok;
}

/* The certificate of the user's one-time-password, kept for the host's check. */
static int Register(const char* file) {
  char16_t pw[64];
  if (!AskPassword(pw, (int32_t)(sizeof pw / sizeof *pw))) return 0;
  char psw[64];
  size_t n = 0;
  for (; pw[n] && n + 1 < sizeof psw; ++n) psw[n] = (char)pw[n];
  psw[n] = 0;
  memset(pw, 0, sizeof pw);
  int32_t size = 0;
  int32_t rc = api.ExportObject(engine, 28, psw, (int32_t)n, 0, NULL, &size);
  char* cert = rc == 0 && size > 0 ? calloc((size_t)size + 1, 1) : NULL;
  if (cert) rc = api.ExportObject(engine, 28, psw, (int32_t)n, 0, cert, &size);
  memset(psw, 0, sizeof psw);
  int ok = Report("ExportObject 28", cert ? rc : rc != 0 ? rc : -1) == 0 && WriteFile(file, cert, size) &&
           Report("Import 11", api.Import(engine, 11, 0, cert, size)) == 0;
  if (ok) {
    free(registered);
    registered = cert;
  } else {
    free(cert);
  }
  return ok;
}

static int RunStep(struct TWork* w, const char* step) {
  const char* eq = strchr(step, '=');
  const char* arg = eq ? eq + 1 : "";
  size_t n = eq ? (size_t)(eq - step) : strlen(step);
#define IS(name) (n == strlen(name) && strncmp(step, name, n) == 0)
  if (IS("sign")) return Sign(w);
  if (IS("verify")) return Verify(w);
  if (IS("encrypt")) return Encrypt(w);
  if (IS("decrypt")) return Decrypt(w);
  if (IS("keygen")) return Report("GenerateNewSEK", api.GenerateNewSEK(engine)) == 0;
  if (IS("newkeys")) return Report("GenerateNewSSK", api.GenerateNewSSK(engine)) == 0;
  if (IS("request")) return Request(arg);
  if (IS("import")) return ImportFile(arg);
  if (IS("register")) return Register(arg);
#undef IS
  fprintf(stderr, "no step \"%s\"\n", step);
  return 0;
}

int main(int argc, char** argv) {
  char lib[4096] = "";
  int a = 1;
  if (argc > 2 && strcmp(argv[1], "-l") == 0) {
    snprintf(lib, sizeof lib, "%s", argv[2]);
    a = 3;
  }
  const int list = argc - a == 2 && strcmp(argv[a + 1], "--list") == 0;
  if (argc - a < 3 && !list) {
    fprintf(stderr,
            "usage: %s [-l signhub.so] ENGINE-TYPE PARAMS-FILE DOCUMENT [RECIPIENT-UID [STEPS]]\n"
            "       %s [-l signhub.so] ENGINE-TYPE --list\n",
            argv[0], argv[0]);
    return 2;
  }
  const char* type = argv[a];
  if (!lib[0]) { /* signhub.so beside this program */
    ssize_t n = readlink("/proc/self/exe", lib, sizeof lib - 16);
    if (n < 0) n = 0;
    lib[n] = 0;
    char* slash = strrchr(lib, '/');
    snprintf(slash ? slash + 1 : lib, sizeof lib - (size_t)(slash ? slash + 1 - lib : 0), "signhub.so");
  }
  if (SignhubLoad(&api, lib) != 0) {
    fprintf(stderr, "%s: cannot bind %s\n", lib, api.missing);
    return 1;
  }
  char16_t* type16 = Utf16(type);
  engine = type16 ? api.InitCryptoEngine(type16) : NULL;
  free(type16);
  if (!engine) {
    fprintf(stderr, "no engine of type \"%s\"\n", type);
    SignhubUnload(&api);
    return 1;
  }
  int failed = 0;
  if (list) {
    ListParameters();
  } else {
    api.SetPasswordRequestFunc(engine, AskPassword);
    otpEngine = IsOtpEngine(type);
    if (otpEngine) {
      InstallOtpDialog();
    } else {
      /* Import kind 15 flags 0: the extended callback, asked before the on-screen keyboard (an
       * engine without one answers "not supported" and asks the plain callback). */
      SignhubPassRequestExFunc ex = AskPasswordEx;
      void* data = NULL;
      memcpy(&data, &ex, sizeof data);
      api.Import(engine, 15, 0, data, 0);
    }
    struct TWork w = {argv[a + 2], Utf16(argc - a > 3 ? argv[a + 3] : ""), NULL, 0};
    char steps[1024];
    snprintf(steps, sizeof steps, "%s", argc - a > 4 ? argv[a + 4] : "sign,verify,encrypt,decrypt");
    failed = !w.recipient || !SetParameters(argv[a + 1]);
    /* The document is read once it is needed: key steps come before it exists. */
    for (char* step = strtok(steps, ","); step && !failed; step = strtok(NULL, ",")) {
      const int needsDoc = strcmp(step, "sign") == 0 || strcmp(step, "verify") == 0 || strcmp(step, "encrypt") == 0 ||
                           strcmp(step, "decrypt") == 0;
      if (needsDoc && !w.doc) {
        w.doc = ReadFile(w.document, &w.docSize);
        failed = !w.doc || w.docSize > INT32_MAX / 2;
        if (failed) break;
      }
      failed = !RunStep(&w, step);
    }
    free(w.doc);
    free(w.recipient);
  }
  free(registered);
  api.DoneCryptoEngine(engine);
  /* signhub stays loaded to the end of the process: engine libraries keep the state of their
   * outside libraries until then, and a program that goes on after unloading it would lose it. */
  return failed ? 1 : 0;
}
