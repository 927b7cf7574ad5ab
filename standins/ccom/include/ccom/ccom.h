/* ccom.h: the CryptoCom 3.x library interface (ccom and its companion ccomio) as our code
 * binds it: handle types, records, constants, error codes and one function-pointer type per
 * entry point that is called. The library is loaded at run time and bound by name.
 *
 * Conventions of the library:
 * - Entry points use the stdcall convention (CCOM_API), except the CADB_ file and token
 *   functions and the callbacks the library calls into, which use the C convention.
 * - A function that fails stores its error code for the calling thread; ERR_get_last_error
 *   returns it in the low 32 bits. Codes are the CCOM_ERR_ values below.
 * - Public keys of GOST R 34.10-2001 are 65 bytes: 0x04, X and Y, each 32 bytes little-endian.
 *   Signatures are 64 bytes: s and r, each 32 bytes big-endian.
 * - Private keys never leave the library in clear: CCOM_OPAQUE_PRIV_KEY is the key wrapped
 *   under its key container, followed by a 4-byte check value.
 */
#ifndef CCOM_CCOM_H
#define CCOM_CCOM_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define CCOM_API __stdcall
#define CCOM_CDECL __cdecl
#else
#define CCOM_API
#define CCOM_CDECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Handles. */
typedef struct ccom_pse_ctx PSE_CTX;        /* key container context */
typedef struct ccom_pse PSE;                /* the open container that key functions use */
typedef struct ccom_ecgost_sign ECGOST_SIGN;
typedef struct ccom_ecgost_dh ECGOST_DH;
typedef struct ccom_goste_ctx GOSTE_CTX;
typedef struct ccom_gosth_ctx GOSTH_CTX;

/* Sizes. */
#define CCOM_OPAQUE_KEY_SIZE 36
#define CCOM_PUBLIC_KEY_SIZE 65
#define CCOM_SIGNATURE_SIZE 64
#define CCOM_SHARED_KEY_SIZE 32
#define CCOM_DIGEST_SIZE 32
#define CCOM_PSE_KEK_SIZE 36
#define CCOM_PSE_MASKS_SIZE 224
#define CCOM_PSE_RAND_SIZE 36
#define CCOM_PSE_MKEY_SIZE 262

typedef struct CCOM_OPAQUE_PRIV_KEY {
  unsigned char data[CCOM_OPAQUE_KEY_SIZE];
} CCOM_OPAQUE_PRIV_KEY;

/* Parameter sets of GOST R 34.10-2001. */
#define CCOM_PARAMS_GOST2001_TEST 10 /* id-GostR3410-2001-TestParamSet */
#define CCOM_PARAMS_GOST2001_CPA 11  /* id-GostR3410-2001-CryptoPro-A-ParamSet */
/* Substitution boxes. */
#define CCOM_SBOX_HASH_CRYPTOPRO 21  /* GOST R 34.11-94, CryptoPro parameters */
#define CCOM_SBOX_CIPHER_CRYPTOPRO_A 31 /* GOST 28147-89, CryptoPro-A parameters */
/* GOST 28147-89 modes of GOSTE_init. */
#define CCOM_GOSTE_GAMMA 1    /* counter */
#define CCOM_GOSTE_GAMMA_FB 2 /* cipher feedback */
#define CCOM_GOSTE_MAC 3

/* Error codes. */
#define CCOM_ERR_OK 0
#define CCOM_ERR_PARAM 1           /* bad argument */
#define CCOM_ERR_IO 2
#define CCOM_ERR_MAC 3
#define CCOM_ERR_RAND_NOT_INIT 4
#define CCOM_ERR_PSE_READ 5        /* key container unreadable, damaged or wrong password */
#define CCOM_ERR_RAND 6
#define CCOM_ERR_SIGNATURE 7       /* signature not confirmed */
#define CCOM_ERR_PRIV_KEY 8        /* private key damaged or from another container */
#define CCOM_ERR_ALGORITHM 9
#define CCOM_ERR_MODE 10
#define CCOM_ERR_MEMORY 11
#define CCOM_ERR_INTERNAL 12
#define CCOM_ERR_PARAMS_ID 13
#define CCOM_ERR_KEYGEN 14
#define CCOM_ERR_VERIFY 15
#define CCOM_ERR_SIGN 16
#define CCOM_ERR_PUB_KEY 17
#define CCOM_ERR_KEY_MISMATCH 19
#define CCOM_ERR_CANCELLED 22      /* password request cancelled */
#define CCOM_ERR_READ_FILE 23
#define CCOM_ERR_WRITE_FILE 24
#define CCOM_ERR_NOT_FOUND 25
#define CCOM_ERR_ACCESS 28         /* token PIN wrong or missing */
#define CCOM_ERR_NOT_SUPPORTED 30  /* the library's generic failure of entry points it does not serve */

/* Callbacks. */
/* Entropy step: called with step = 1..from while a container is opened or generated; c is a
 * byte of the library's own random, the answer and the time the call took are mixed in. */
typedef int(CCOM_API* TPSE_CTX_rand_callback)(int c, int step, int from, void* user_data);
/* Password of a key container or token: writes a zero-terminated text of at most size bytes
 * (terminator included) and returns the length of the whole answer, 0 when cancelled.
 * new_password is 1 when a new container is protected, 0 when one is opened. key_path names
 * the container or token object, with "\" separators. */
typedef int(CCOM_CDECL* TCADB_passwd_callback)(char* buf, int size, int new_password,
                                               const char* key_path);

/* Function types of the entry points that are called. */
typedef void(CCOM_API* PFN_CADB_init)(void);
typedef void(CCOM_API* PFN_CADB_close)(void);

typedef int(CCOM_API* PFN_ECGOST_generate_key)(PSE* pse, int params_id, CCOM_OPAQUE_PRIV_KEY* priv,
                                               unsigned char* pub, int* pub_len, int flags);
typedef int(CCOM_API* PFN_ECGOST_generate_public_key)(PSE* pse, int params_id,
                                                      const CCOM_OPAQUE_PRIV_KEY* priv,
                                                      unsigned char* pub, int* pub_len, int flags);
typedef ECGOST_SIGN*(CCOM_API* PFN_ECGOST_SIGN_new)(void);
typedef void(CCOM_API* PFN_ECGOST_SIGN_free)(ECGOST_SIGN* ctx);
typedef int(CCOM_API* PFN_ECGOST_sign_init)(ECGOST_SIGN* ctx, PSE* pse, int params_id,
                                            const CCOM_OPAQUE_PRIV_KEY* x, int sbox_id,
                                            const unsigned char* h0, int flags);
typedef int(CCOM_API* PFN_ECGOST_verify_init)(ECGOST_SIGN* ctx, int params_id, const unsigned char* pub,
                                              int sbox_id, const unsigned char* h0);
typedef void(CCOM_API* PFN_ECGOST_update)(ECGOST_SIGN* ctx, const void* data, int len);
typedef int(CCOM_API* PFN_ECGOST_sign_final)(ECGOST_SIGN* ctx, unsigned char* sign, int* siglen);
typedef int(CCOM_API* PFN_ECGOST_verify_final)(ECGOST_SIGN* ctx, const unsigned char* sign, int siglen);

typedef ECGOST_DH*(CCOM_API* PFN_ECGOST_DH_new)(int params_id);
typedef void(CCOM_API* PFN_ECGOST_DH_free)(ECGOST_DH* dh);
/* Without priv an ephemeral key is made; trans receives the 65-byte public key of the context. */
typedef int(CCOM_API* PFN_ECGOST_DH_generate_key)(ECGOST_DH* dh, PSE* pse, const CCOM_OPAQUE_PRIV_KEY* priv,
                                                  const unsigned char* pub, unsigned char* trans,
                                                  int* trans_len, int flags);
/* VKO GOST R 34.10-2001 with UKM 1: GOST R 34.11-94 of the shared point (X, Y little-endian). */
typedef int(CCOM_API* PFN_ECGOST_DH_compute_key)(ECGOST_DH* dh, const unsigned char* trans,
                                                 unsigned char* key, int* key_len);

typedef GOSTE_CTX*(CCOM_API* PFN_GOSTE_new)(void);
typedef void(CCOM_API* PFN_GOSTE_free)(GOSTE_CTX* ctx);
typedef int(CCOM_API* PFN_GOSTE_init)(GOSTE_CTX* ctx, int mode, int encrypt, const unsigned char* key,
                                      const unsigned char* iv, int sbox_id);
typedef int(CCOM_API* PFN_GOSTE_update)(GOSTE_CTX* ctx, const unsigned char* in, unsigned char* out,
                                        int nbytes);
typedef int(CCOM_API* PFN_GOSTE_mac_update)(GOSTE_CTX* ctx, const unsigned char* buf, int nbytes);
typedef int(CCOM_API* PFN_GOSTE_mac_final)(GOSTE_CTX* ctx, unsigned char* mac, int nbits);

typedef GOSTH_CTX*(CCOM_API* PFN_GOSTH_new)(void);
typedef void(CCOM_API* PFN_GOSTH_free)(GOSTH_CTX* ctx);
typedef int(CCOM_API* PFN_GOSTH_hash_init)(GOSTH_CTX* ctx, const unsigned char* iv, int sbox_id);
typedef int(CCOM_API* PFN_GOSTH_update)(GOSTH_CTX* ctx, const void* data, int nbytes);
typedef int(CCOM_API* PFN_GOSTH_final)(GOSTH_CTX* ctx, unsigned char* md);
typedef int(CCOM_API* PFN_GOSTH_file_digest)(const char* fname, unsigned char* md, int sbox_id);

typedef int(CCOM_API* PFN_RAND_bytes)(unsigned char* buf, int num);
typedef int(CCOM_API* PFN_PSE_rand_inited)(void);

typedef PSE_CTX*(CCOM_API* PFN_PSE_CTX_new)(void);
typedef void(CCOM_API* PFN_PSE_CTX_free)(PSE_CTX* ctx);
typedef PSE*(CCOM_API* PFN_PSE_CTX_get_pse)(PSE_CTX* ctx);
typedef int(CCOM_API* PFN_PSE_CTX_set_path)(PSE_CTX* ctx, const char* path, int len);
typedef int(CCOM_API* PFN_PSE_CTX_set_rand_callback)(PSE_CTX* ctx, TPSE_CTX_rand_callback cb);
typedef int(CCOM_API* PFN_PSE_CTX_set_rand_user_data)(PSE_CTX* ctx, void* user_data);
typedef int(CCOM_API* PFN_PSE_CTX_get_value)(PSE_CTX* ctx, unsigned char* buf, int* len);
typedef int(CCOM_API* PFN_PSE_CTX_set_value)(PSE_CTX* ctx, const unsigned char* buf, int len);
typedef int(CCOM_API* PFN_PSE_CTX_op)(PSE_CTX* ctx); /* generate, write, read */

typedef uint64_t(CCOM_API* PFN_ERR_get_last_error)(void);
typedef const char*(CCOM_API* PFN_ERR_get_errors)(void); /* release with CCLIB_mem_free */
typedef void(CCOM_API* PFN_CCLIB_mem_free)(void* ptr);
typedef void(CCOM_API* PFN_set_passwd_callback)(TCADB_passwd_callback cb);

/* Files and token objects. A name is a file path, or a token object:
 * "ETOKEN<slot>:/<dir>/<object>" or "RUTOKEN<slot>:/..." ("\" or "/"; the slot may be left out
 * for the first slot that holds a token; a trailing separator names a directory). */
typedef int(CCOM_CDECL* PFN_CADB_read_file)(const char* fname, void* buf, int len);
typedef int(CCOM_CDECL* PFN_CADB_write_file)(const char* fname, const void* buf, int len);
typedef int(CCOM_CDECL* PFN_CADB_file_exists)(const char* fname);
typedef int(CCOM_CDECL* PFN_CADB_access)(const char* objectname, int mode);
typedef int(CCOM_CDECL* PFN_CADB_erase_file)(const char* objectname);
typedef int(CCOM_CDECL* PFN_CADB_rmdir)(const char* objectname, int flags);
typedef int(CCOM_CDECL* PFN_CADB_token_logout)(const char* dir_name);
typedef int(CCOM_CDECL* PFN_CADB_token_get_id)(const char* path, char* buf, int* len);
typedef int(CCOM_CDECL* PFN_CADB_token_get_label)(const char* path, char* buf, int* len);

#ifdef __cplusplus
}
#endif

/* Entry points that callers call, with their function types: X(name, type) for every one (the
 * token password setter, which has a name per library version, and GOSTH_file_digest are apart). */
#define CCOM_CALLED_ENTRY_POINTS(X) \
  X(ECGOST_generate_key, PFN_ECGOST_generate_key) \
  X(ECGOST_generate_public_key, PFN_ECGOST_generate_public_key) \
  X(ECGOST_SIGN_new, PFN_ECGOST_SIGN_new) \
  X(ECGOST_SIGN_free, PFN_ECGOST_SIGN_free) \
  X(ECGOST_sign_init, PFN_ECGOST_sign_init) \
  X(ECGOST_verify_init, PFN_ECGOST_verify_init) \
  X(ECGOST_update, PFN_ECGOST_update) \
  X(ECGOST_sign_final, PFN_ECGOST_sign_final) \
  X(ECGOST_verify_final, PFN_ECGOST_verify_final) \
  X(ECGOST_DH_new, PFN_ECGOST_DH_new) \
  X(ECGOST_DH_free, PFN_ECGOST_DH_free) \
  X(ECGOST_DH_generate_key, PFN_ECGOST_DH_generate_key) \
  X(ECGOST_DH_compute_key, PFN_ECGOST_DH_compute_key) \
  X(GOSTE_new, PFN_GOSTE_new) \
  X(GOSTE_free, PFN_GOSTE_free) \
  X(GOSTE_init, PFN_GOSTE_init) \
  X(GOSTE_update, PFN_GOSTE_update) \
  X(GOSTE_mac_update, PFN_GOSTE_mac_update) \
  X(GOSTE_mac_final, PFN_GOSTE_mac_final) \
  X(GOSTH_new, PFN_GOSTH_new) \
  X(GOSTH_free, PFN_GOSTH_free) \
  X(GOSTH_hash_init, PFN_GOSTH_hash_init) \
  X(GOSTH_update, PFN_GOSTH_update) \
  X(GOSTH_final, PFN_GOSTH_final) \
  X(RAND_bytes, PFN_RAND_bytes) \
  X(PSE_rand_inited, PFN_PSE_rand_inited) \
  X(PSE_CTX_new, PFN_PSE_CTX_new) \
  X(PSE_CTX_free, PFN_PSE_CTX_free) \
  X(PSE_CTX_get_pse, PFN_PSE_CTX_get_pse) \
  X(PSE_CTX_set_path, PFN_PSE_CTX_set_path) \
  X(PSE_CTX_set_rand_callback, PFN_PSE_CTX_set_rand_callback) \
  X(PSE_CTX_set_rand_user_data, PFN_PSE_CTX_set_rand_user_data) \
  X(PSE_CTX_get_kek, PFN_PSE_CTX_get_value) \
  X(PSE_CTX_get_masks, PFN_PSE_CTX_get_value) \
  X(PSE_CTX_get_rand, PFN_PSE_CTX_get_value) \
  X(PSE_CTX_get_mkey, PFN_PSE_CTX_get_value) \
  X(PSE_CTX_set_kek, PFN_PSE_CTX_set_value) \
  X(PSE_CTX_set_masks, PFN_PSE_CTX_set_value) \
  X(PSE_CTX_set_rand, PFN_PSE_CTX_set_value) \
  X(PSE_CTX_set_mkey, PFN_PSE_CTX_set_value) \
  X(PSE_CTX_generate, PFN_PSE_CTX_op) \
  X(PSE_CTX_write, PFN_PSE_CTX_op) \
  X(PSE_CTX_read, PFN_PSE_CTX_op) \
  X(ERR_get_last_error, PFN_ERR_get_last_error) \
  X(ERR_get_errors, PFN_ERR_get_errors) \
  X(CCLIB_mem_free, PFN_CCLIB_mem_free) \
  X(CADB_read_file, PFN_CADB_read_file) \
  X(CADB_write_file, PFN_CADB_write_file) \
  X(CADB_file_exists, PFN_CADB_file_exists) \
  X(CADB_access, PFN_CADB_access) \
  X(CADB_erase_file, PFN_CADB_erase_file) \
  X(CADB_rmdir, PFN_CADB_rmdir) \
  X(CADB_token_logout, PFN_CADB_token_logout) \
  X(CADB_token_get_id, PFN_CADB_token_get_id) \
  X(CADB_token_get_label, PFN_CADB_token_get_label)

/* Entry points that callers bind but never call (the library answers each with
 * CCOM_ERR_NOT_SUPPORTED): X(name) for every one. */
#define CCOM_UNCALLED_ENTRY_POINTS(X) \
  X(ECGOST_SIGN_clean) \
  X(ECGOST_sign_digest) \
  X(ECGOST_verify_digest) \
  X(GOSTS_SIGN_new) \
  X(GOSTS_SIGN_free) \
  X(GOSTS_SIGN_clean) \
  X(GOSTS_generate_key) \
  X(GOSTS_generate_public_key) \
  X(GOSTS_sign_init) \
  X(GOSTS_verify_init) \
  X(GOSTS_update) \
  X(GOSTS_sign_final) \
  X(GOSTS_verify_final) \
  X(GOSTS_sign_digest) \
  X(GOSTS_verify_digest) \
  X(GOSTS_DH_new) \
  X(GOSTS_DH_free) \
  X(GOSTS_DH_generate_key) \
  X(GOSTS_DH_compute_key) \
  X(GOSTS_EG_generate_key) \
  X(GOSTS_EG_compute_key) \
  X(GOSTE_clean) \
  X(GOSTE_simple_subst_init) \
  X(GOSTE_simple_subst_update) \
  X(_GOSTE_simple_subst_update) \
  X(GOSTE_gamma_init) \
  X(GOSTE_gamma_update) \
  X(GOSTE_gamma_fb_init) \
  X(GOSTE_gamma_fb_encrypt) \
  X(GOSTE_gamma_fb_decrypt) \
  X(GOSTE_mac_init) \
  X(GOSTE_mac_init_ex) \
  X(GOSTE_mac) \
  X(GOSTE_cbc_init) \
  X(GOSTE_cbc_update) \
  X(_GOSTE_cbc_update) \
  X(GOSTH_clean) \
  X(GOSTH_init) \
  X(GOSTH) \
  X(CP_GOSTE_gamma_fb_init) \
  X(CP_GOSTE_gamma_fb_encrypt) \
  X(CP_GOSTE_gamma_fb_decrypt) \
  X(CP_GOSTE_mac_init) \
  X(CP_GOSTE_mac_update) \
  X(CP_GOSTE_mac_final) \
  X(CP_GOSTE_key_diversify) \
  X(CP_GOSTE_key_mesh) \
  X(ERR_set_last_error) \
  X(ERR_remove_state) \
  X(ERR_print_errors_fp) \
  X(ERR_print_errors_file) \
  X(PSE_init) \
  X(PSE_close) \
  X(PSE_generate_kek) \
  X(PSE_load_kek) \
  X(PSE_generate_mkey) \
  X(PSE_rand_init_hardware) \
  X(PSE_pseudo_rand_init_hardware) \
  X(PSE_pseudo_rand_init) \
  X(PSE_get_rand_type) \
  X(PSE_rand_save_state) \
  X(PSE_rand_close) \
  X(PSE_get_hwrand_type) \
  X(PSE_CTX_set_masks_num) \
  X(PSE_CTX_set_passwd_callback) \
  X(PSE_CTX_set_user_data) \
  X(PSE_CTX_set_etoken) \
  X(PSE_CTX_set_passwd) \
  X(PSE_CTX_set_mk_path) \
  X(PSE_CTX_set_masks_path) \
  X(PSE_CTX_set_kek_path) \
  X(PSE_CTX_set_rand_path) \
  X(OPAQUE_PRIV_KEY_new) \
  X(OPAQUE_PRIV_KEY_free) \
  X(OPAQUE_PRIV_KEY_get_priv_key) \
  X(OPAQUE_PRIV_KEY_get_mac) \
  X(TOUCH_MEMORY_set_info_callback) \
  X(CCLIB_invert) \
  X(GOSTH_check) \
  X(CCLIB_check_environment) \
  X(CCOM_init) \
  X(CCOM_close) \
  X(CCLIB_mem_clear_free) \
  X(GOSTS_get_p_parameter) \
  X(GOSTS_get_q_parameter) \
  X(GOSTS_get_a_parameter) \
  X(GOSTS_get_test_p_parameter) \
  X(GOSTS_get_test_q_parameter) \
  X(GOSTS_get_test_a_parameter) \
  X(GOSTS_get_dh_p_parameter) \
  X(GOSTS_get_dh_a_parameter) \
  X(GOSTE_get_sbox) \
  X(GOSTH_get_sbox) \
  X(GOSTH_get_test_sbox) \
  X(CCLIB_get_copyright) \
  X(CCLIB_get_lastupdate) \
  X(GOSTH_nid2sbox) \
  X(GOSTE_nid2sbox) \
  X(CP_GOSTH_get_sbox) \
  X(CP_GOSTE_get_sbox) \
  X(CP_GOSTE_set_sbox) \
  X(CP_GOSTE_get_sbox_A) \
  X(CP_GOSTE_get_sbox_B) \
  X(CP_GOSTE_get_sbox_C) \
  X(CP_GOSTE_get_sbox_D) \
  X(CP_GOSTE_nid2sbox) \
  X(CP_GOSTE_sbox2nid) \
  X(CP_R3410_get_p_parameter) \
  X(CP_R3410_get_q_parameter) \
  X(CP_R3410_get_a_parameter) \
  X(CADB_is_dir) \
  X(CADB_mkdir)

/* Where the library keeps its state: $ZRS_CCOM_HOME (default $XDG_DATA_HOME/zrs/ccom, else
 * ~/.local/share/zrs/ccom), folders 0700 and files 0600.
 *   pse.key                     the user's key for containers that have no password
 *   ETOKEN/<slot>/, RUTOKEN/<slot>/   a token in that slot (0-9): its objects as files, and
 *   ETOKEN/<slot>/.token        "id=", "label=" and "pin=" (salt and PBKDF2 of the PIN) lines
 * A key container's four objects are replaced as one unit: written into a folder ".ccom-new-*"
 * beside them, committed by renaming it to ".ccom-commit", then moved into place (a committed
 * unit left by a crash is completed when the container is next read or written).
 * Test seams: ZRS_CCOM_FAIL="NAME=CODE[,NAME=CODE...]" makes the named entry points fail with
 * that code; ZRS_CCOM_KILL="PSE_CTX_write=STEP" kills the process (SIGKILL) before that step of
 * a container write. */

#endif /* CCOM_CCOM_H */
