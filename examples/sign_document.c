/* sign_document: signs, verifies, encrypts and decrypts a file with one engine type of signhub.
 *
 *   sign_document [-l signhub.so] ENGINE-TYPE PARAMS-FILE DOCUMENT [RECIPIENT-UID [STEPS]]
 *
 * PARAMS-FILE holds "name=value" lines (UTF-8; "#" starts a comment) naming the engine's
 * parameters. STEPS is a comma list of sign, verify, encrypt, decrypt (all four by default).
 * A password prompt reads one line from standard input. Writes DOCUMENT.sig and DOCUMENT.enc;
 * exits 0 when every step succeeded. It needs nothing but signhub_api.h and -ldl.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

/* The password source: one line of standard input. */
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

static int Wants(const char* steps, const char* step) {
  size_t n = strlen(step);
  for (const char* p = steps; (p = strstr(p, step)) != NULL; p += n)
    if ((p == steps || p[-1] == ',') && (p[n] == ',' || p[n] == 0)) return 1;
  return 0;
}

int main(int argc, char** argv) {
  char lib[4096] = "";
  int a = 1;
  if (argc > 2 && strcmp(argv[1], "-l") == 0) {
    snprintf(lib, sizeof lib, "%s", argv[2]);
    a = 3;
  }
  if (argc - a < 3) {
    fprintf(stderr, "usage: %s [-l signhub.so] ENGINE-TYPE PARAMS-FILE DOCUMENT [RECIPIENT-UID [STEPS]]\n", argv[0]);
    return 2;
  }
  const char* type = argv[a];
  const char* params = argv[a + 1];
  const char* document = argv[a + 2];
  const char* recipient = argc - a > 3 ? argv[a + 3] : "";
  const char* steps = argc - a > 4 ? argv[a + 4] : "sign,verify,encrypt,decrypt";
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
  api.SetPasswordRequestFunc(engine, AskPassword);
  int failed = !SetParameters(params);

  long docSize = 0;
  unsigned char* doc = failed ? NULL : ReadFile(document, &docSize);
  char path[4096];
  char16_t* uid16 = Utf16(recipient);
  if (!doc || !uid16 || docSize > INT32_MAX / 2) failed = 1;

  int32_t sigCap = failed ? 0 : api.GetMaxSignatureLength(engine);
  unsigned char* sig = failed ? NULL : malloc((size_t)(sigCap > 0 ? sigCap : 1));
  int32_t sigSize = sigCap;
  if (!failed && Wants(steps, "sign")) {
    failed |= !sig || Report("SignData", api.SignData(engine, doc, (int32_t)docSize, sig, &sigSize, u"")) != 0;
    snprintf(path, sizeof path, "%s.sig", document);
    failed = failed || !WriteFile(path, sig, sigSize);
  }
  if (!failed && Wants(steps, "verify")) {
    int32_t uidCap = api.GetMaxUIDLength(engine);
    char16_t* signer = calloc((size_t)(uidCap > 0 ? uidCap : 0) + 1, sizeof *signer);
    if (!Wants(steps, "sign")) { /* verify DOCUMENT.sig made earlier */
      long n = 0;
      free(sig);
      snprintf(path, sizeof path, "%s.sig", document);
      sig = ReadFile(path, &n);
      sigSize = (int32_t)n;
    }
    failed |= !signer || !sig ||
              Report("VerifyData", api.VerifyData(engine, doc, (int32_t)docSize, sig, sigSize, signer)) != 0;
    if (!failed) printf("signer: %s\n", Utf8(signer));
    free(signer);
  }
  int32_t addition = failed ? 0 : api.GetMaxEncodeAddition(engine);
  unsigned char* env = failed ? NULL : malloc((size_t)docSize + (size_t)(addition > 0 ? addition : 0) + 1);
  int32_t envSize = (int32_t)docSize;
  if (!failed && Wants(steps, "encrypt")) {
    if (env) memcpy(env, doc, (size_t)docSize);
    failed |= !env || Report("EncodeData", api.EncodeData(engine, env, &envSize, uid16)) != 0;
    snprintf(path, sizeof path, "%s.enc", document);
    failed = failed || !WriteFile(path, env, envSize);
  }
  if (!failed && Wants(steps, "decrypt")) {
    if (env && !Wants(steps, "encrypt")) { /* decrypt DOCUMENT.enc made earlier */
      long n = 0;
      snprintf(path, sizeof path, "%s.enc", document);
      unsigned char* made = ReadFile(path, &n);
      free(env);
      env = made;
      envSize = (int32_t)n;
    }
    failed |= !env || Report("DecodeData", api.DecodeData(engine, env, &envSize, u"")) != 0;
    if (!failed && (envSize != (int32_t)docSize || memcmp(env, doc, (size_t)docSize) != 0)) {
      fprintf(stderr, "the decrypted text differs from the document\n");
      failed = 1;
    }
  }
  free(env);
  free(sig);
  free(uid16);
  free(doc);
  api.DoneCryptoEngine(engine);
  SignhubUnload(&api);
  return failed ? 1 : 0;
}
