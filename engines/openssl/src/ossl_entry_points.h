#pragma once
// The entry points that the OpenSSL engine binds from "libeay32.dll", in binding order.
// OSSL_REQUIRED(name): the engine starts only when the library exports it.
// OSSL_OPTIONAL(name, type): used when present.
#include "libeay32/libeay32.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/md5.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#define OSSL_ENTRY_POINTS(OSSL_REQUIRED, OSSL_OPTIONAL)                                                     \
  /* error queue and texts */                                                                              \
  OSSL_REQUIRED(ERR_load_crypto_strings) OSSL_REQUIRED(ERR_free_strings) OSSL_REQUIRED(ERR_get_error)      \
  OSSL_REQUIRED(ERR_error_string) OSSL_REQUIRED(ERR_load_RSA_strings) OSSL_REQUIRED(ERR_load_DSA_strings)  \
  /* digests */                                                                                            \
  OSSL_REQUIRED(SHA) OSSL_REQUIRED(SHA1) OSSL_REQUIRED(MD5) OSSL_REQUIRED(EVP_get_digestbyname)            \
  OSSL_REQUIRED(EVP_DigestInit) OSSL_REQUIRED(EVP_DigestUpdate) OSSL_REQUIRED(EVP_DigestFinal)             \
  OSSL_REQUIRED(EVP_SignFinal) OSSL_REQUIRED(EVP_VerifyFinal) OSSL_REQUIRED(OpenSSL_add_all_ciphers)       \
  OSSL_REQUIRED(OpenSSL_add_all_digests)                                                                   \
  /* DSA */                                                                                                \
  OSSL_REQUIRED(DSA_new) OSSL_REQUIRED(DSA_free) OSSL_REQUIRED(DSA_generate_parameters)                     \
  OSSL_REQUIRED(DSA_generate_key) OSSL_REQUIRED(DSA_size) OSSL_REQUIRED(DSA_sign_setup)                    \
  OSSL_REQUIRED(DSA_sign) OSSL_REQUIRED(DSA_verify) OSSL_REQUIRED(DSA_get_ex_new_index)                    \
  OSSL_REQUIRED(DSA_set_ex_data) OSSL_REQUIRED(DSA_get_ex_data) OSSL_REQUIRED(i2d_DSAPublicKey)            \
  OSSL_REQUIRED(i2d_DSAPrivateKey) OSSL_REQUIRED(i2d_DSAparams) OSSL_REQUIRED(d2i_DSAPublicKey)            \
  OSSL_REQUIRED(d2i_DSAPrivateKey) OSSL_REQUIRED(d2i_DSAparams)                                            \
  /* RSA */                                                                                                \
  OSSL_REQUIRED(RSA_new) OSSL_REQUIRED(RSA_free) OSSL_REQUIRED(RSA_size) OSSL_REQUIRED(RSA_public_encrypt) \
  OSSL_REQUIRED(RSA_private_encrypt) OSSL_REQUIRED(RSA_public_decrypt) OSSL_REQUIRED(RSA_private_decrypt)  \
  OSSL_REQUIRED(RSA_generate_key) OSSL_REQUIRED(RSA_sign) OSSL_REQUIRED(RSA_verify) OSSL_REQUIRED(RSA_print) \
  /* symmetric ciphers */                                                                                  \
  OSSL_REQUIRED(RC4_set_key) OSSL_REQUIRED(RC4) OSSL_REQUIRED(RC2_set_key) OSSL_REQUIRED(RC2_ecb_encrypt)  \
  OSSL_REQUIRED(RC2_cbc_encrypt) OSSL_REQUIRED(EVP_des_ede3_cbc)                                           \
  /* certificates */                                                                                       \
  OSSL_REQUIRED(d2i_X509) OSSL_REQUIRED(i2d_X509) OSSL_REQUIRED(X509_free) OSSL_REQUIRED(X509_verify)      \
  OSSL_REQUIRED(X509_CRL_verify) OSSL_REQUIRED(X509_get_pubkey) OSSL_REQUIRED(X509_dup)                    \
  OSSL_REQUIRED(PEM_read_X509) OSSL_REQUIRED(X509_get_serialNumber) OSSL_REQUIRED(X509_get_issuer_name)    \
  OSSL_REQUIRED(X509_get_subject_name) OSSL_REQUIRED(X509_certificate_type)                                \
  OSSL_REQUIRED(i2c_ASN1_INTEGER) OSSL_REQUIRED(X509_print) OSSL_REQUIRED(ASN1_UTCTIME_print)              \
  /* object identifiers */                                                                                 \
  OSSL_REQUIRED(OBJ_dup) OSSL_REQUIRED(OBJ_nid2obj) OSSL_REQUIRED(OBJ_nid2ln) OSSL_REQUIRED(OBJ_nid2sn)    \
  OSSL_REQUIRED(OBJ_obj2nid) OSSL_REQUIRED(OBJ_txt2obj) OSSL_REQUIRED(OBJ_obj2txt)                         \
  OSSL_REQUIRED(OBJ_txt2nid) OSSL_REQUIRED(OBJ_ln2nid) OSSL_REQUIRED(OBJ_sn2nid) OSSL_REQUIRED(OBJ_cmp)    \
  OSSL_REQUIRED(OBJ_new_nid) OSSL_REQUIRED(OBJ_add_object) OSSL_REQUIRED(OBJ_create)                       \
  OSSL_REQUIRED(OBJ_cleanup) OSSL_REQUIRED(OBJ_create_objects) OSSL_REQUIRED(OBJ_NAME_init)                \
  /* keys */                                                                                               \
  OSSL_REQUIRED(EVP_PKEY_new) OSSL_REQUIRED(EVP_PKEY_free) OSSL_REQUIRED(EVP_PKEY_cmp)                     \
  OSSL_REQUIRED(EVP_PKEY_decrypt) OSSL_REQUIRED(EVP_PKEY_encrypt) OSSL_REQUIRED(EVP_PKEY_type)             \
  OSSL_REQUIRED(EVP_PKEY_bits) OSSL_REQUIRED(EVP_PKEY_size) OSSL_REQUIRED(EVP_PKEY_assign)                 \
  OSSL_REQUIRED(EVP_PKEY_get1_RSA) OSSL_REQUIRED(i2d_PrivateKey) OSSL_REQUIRED(d2i_PrivateKey)             \
  OSSL_REQUIRED(i2d_RSA_PUBKEY) OSSL_REQUIRED(d2i_RSA_PUBKEY) OSSL_REQUIRED(PEM_write_bio_PKCS8PrivateKey)  \
  OSSL_REQUIRED(PEM_read_bio_PrivateKey)                                                                   \
  /* requests */                                                                                           \
  OSSL_REQUIRED(X509_REQ_new) OSSL_REQUIRED(X509_REQ_free) OSSL_REQUIRED(i2d_X509_REQ)                     \
  OSSL_REQUIRED(d2i_X509_REQ) OSSL_REQUIRED(X509_REQ_verify) OSSL_REQUIRED(X509_REQ_sign)                  \
  OSSL_REQUIRED(X509_REQ_set_version) OSSL_REQUIRED(X509_REQ_set_subject_name)                             \
  OSSL_REQUIRED(X509_REQ_set_pubkey) OSSL_REQUIRED(X509_REQ_get_pubkey) OSSL_REQUIRED(X509_REQ_extension_nid) \
  OSSL_REQUIRED(X509_REQ_get_extension_nids) OSSL_REQUIRED(X509_REQ_set_extension_nids)                    \
  OSSL_REQUIRED(X509_REQ_get_extensions) OSSL_REQUIRED(X509_REQ_add_extensions)                            \
  OSSL_REQUIRED(X509_REQ_get_attr_count) OSSL_REQUIRED(X509_REQ_get_attr_by_NID)                           \
  OSSL_REQUIRED(X509_REQ_get_attr_by_OBJ) OSSL_REQUIRED(X509_REQ_get_attr) OSSL_REQUIRED(X509_REQ_delete_attr) \
  OSSL_REQUIRED(X509_REQ_add1_attr) OSSL_REQUIRED(X509_REQ_add1_attr_by_OBJ)                               \
  OSSL_REQUIRED(X509_REQ_add1_attr_by_NID) OSSL_REQUIRED(X509_REQ_add1_attr_by_txt)                        \
  /* names */                                                                                              \
  OSSL_REQUIRED(X509_NAME_new) OSSL_REQUIRED(X509_NAME_free) OSSL_REQUIRED(X509_NAME_cmp)                  \
  OSSL_REQUIRED(X509_NAME_get_index_by_NID) OSSL_REQUIRED(X509_NAME_get_index_by_OBJ)                      \
  OSSL_REQUIRED(X509_NAME_get_entry) OSSL_REQUIRED(X509_NAME_delete_entry) OSSL_REQUIRED(X509_NAME_add_entry) \
  OSSL_REQUIRED(X509_NAME_add_entry_by_OBJ) OSSL_REQUIRED(X509_NAME_add_entry_by_NID)                      \
  OSSL_REQUIRED(X509_NAME_ENTRY_create_by_txt) OSSL_REQUIRED(X509_NAME_ENTRY_create_by_NID)                \
  OSSL_REQUIRED(X509_NAME_add_entry_by_txt) OSSL_REQUIRED(X509_NAME_ENTRY_create_by_OBJ)                   \
  OSSL_REQUIRED(X509_NAME_ENTRY_set_object) OSSL_REQUIRED(X509_NAME_ENTRY_set_data)                        \
  OSSL_REQUIRED(X509_NAME_ENTRY_get_object) OSSL_REQUIRED(X509_NAME_ENTRY_get_data)                        \
  /* buffers and streams */                                                                                \
  OSSL_REQUIRED(BUF_MEM_new) OSSL_REQUIRED(BUF_MEM_free) OSSL_REQUIRED(BUF_MEM_grow) OSSL_REQUIRED(BIO_new) \
  OSSL_REQUIRED(BIO_free) OSSL_REQUIRED(BIO_s_mem) OSSL_REQUIRED(BIO_new_file) OSSL_REQUIRED(BIO_free_all) \
  OSSL_REQUIRED(BIO_read) OSSL_REQUIRED(BIO_write) OSSL_REQUIRED(BIO_ctrl)                                  \
  /* PKCS#7 */                                                                                             \
  OSSL_REQUIRED(PKCS7_sign) OSSL_REQUIRED(PKCS7_free) OSSL_REQUIRED(i2d_PKCS7) OSSL_REQUIRED(i2d_PKCS7_bio) \
  OSSL_REQUIRED(d2i_PKCS7) OSSL_REQUIRED(d2i_PKCS7_bio) OSSL_REQUIRED(PKCS7_get0_signers)                  \
  OSSL_REQUIRED(PKCS7_verify)                                                                              \
  /* stacks */                                                                                             \
  OSSL_REQUIRED(sk_num) OSSL_REQUIRED(sk_value) OSSL_REQUIRED(sk_push) OSSL_REQUIRED(sk_new_null)          \
  OSSL_REQUIRED(sk_free) OSSL_REQUIRED(sk_pop_free)                                                        \
  /* verification store */                                                                                 \
  OSSL_REQUIRED(X509_STORE_new) OSSL_REQUIRED(X509_STORE_free) OSSL_REQUIRED(X509_STORE_set_flags)         \
  OSSL_REQUIRED(X509_STORE_CTX_new) OSSL_REQUIRED(X509_STORE_CTX_free) OSSL_REQUIRED(X509_STORE_CTX_init)  \
  OSSL_REQUIRED(X509_STORE_CTX_trusted_stack) OSSL_REQUIRED(X509_STORE_CTX_cleanup)                        \
  OSSL_REQUIRED(X509_STORE_add_cert) OSSL_REQUIRED(X509_STORE_add_crl) OSSL_REQUIRED(X509_STORE_CTX_get_error) \
  OSSL_REQUIRED(X509_STORE_CTX_get_error_depth) OSSL_REQUIRED(X509_STORE_CTX_set_cert)                     \
  OSSL_REQUIRED(X509_STORE_CTX_set_chain) OSSL_REQUIRED(X509_STORE_CTX_set_purpose)                        \
  OSSL_REQUIRED(X509_STORE_CTX_set_trust) OSSL_REQUIRED(X509_STORE_CTX_set_flags)                          \
  OSSL_REQUIRED(X509_verify_cert)                                                                          \
  /* revocation lists */                                                                                   \
  OSSL_REQUIRED(X509_CRL_new) OSSL_REQUIRED(X509_CRL_dup) OSSL_REQUIRED(X509_CRL_free)                     \
  OSSL_REQUIRED(i2d_X509_CRL) OSSL_REQUIRED(d2i_X509_CRL)                                                  \
  /* optional */                                                                                           \
  OSSL_OPTIONAL(SSL_library_init, LIBEAY32_SSL_library_init)                                               \
  OSSL_OPTIONAL(d2i_X509_SIG, decltype(&::d2i_X509_SIG))                                                   \
  OSSL_OPTIONAL(RC5_32_set_key, LIBEAY32_RC5_32_set_key)                                                   \
  OSSL_OPTIONAL(RC5_32_ecb_encrypt, LIBEAY32_RC5_32_ecb_encrypt)                                           \
  OSSL_OPTIONAL(RC5_32_cbc_encrypt, LIBEAY32_RC5_32_cbc_encrypt)                                           \
  OSSL_OPTIONAL(OPENSSL_add_all_algorithms_noconf, decltype(&::OPENSSL_add_all_algorithms_noconf))         \
  OSSL_OPTIONAL(OpenSSL_add_all_algorithms, decltype(&::OpenSSL_add_all_algorithms))                       \
  OSSL_OPTIONAL(SSLeay, decltype(&::SSLeay))                                                               \
  /* reading a DigestInfo's algorithm with d2i_X509_SIG */                                                 \
  OSSL_OPTIONAL(X509_SIG_get0, decltype(&::X509_SIG_get0))                                                 \
  OSSL_OPTIONAL(X509_SIG_free, decltype(&::X509_SIG_free))                                                 \
  OSSL_OPTIONAL(X509_ALGOR_get0, decltype(&::X509_ALGOR_get0))                                             \
  /* what 0.9.7 read from structure fields: revocation lists, their entries and times */                   \
  OSSL_OPTIONAL(X509_CRL_get_issuer, decltype(&::X509_CRL_get_issuer))                                     \
  OSSL_OPTIONAL(X509_CRL_get0_lastUpdate, decltype(&::X509_CRL_get0_lastUpdate))                           \
  OSSL_OPTIONAL(X509_CRL_get0_nextUpdate, decltype(&::X509_CRL_get0_nextUpdate))                           \
  OSSL_OPTIONAL(X509_CRL_get_REVOKED, decltype(&::X509_CRL_get_REVOKED))                                   \
  OSSL_OPTIONAL(X509_REVOKED_get0_serialNumber, decltype(&::X509_REVOKED_get0_serialNumber))               \
  OSSL_OPTIONAL(X509_REVOKED_get0_revocationDate, decltype(&::X509_REVOKED_get0_revocationDate))           \
  OSSL_OPTIONAL(X509_cmp_current_time, decltype(&::X509_cmp_current_time))                                 \
  OSSL_OPTIONAL(X509_REVOKED_get_ext_d2i, decltype(&::X509_REVOKED_get_ext_d2i))                           \
  OSSL_OPTIONAL(ASN1_ENUMERATED_get, decltype(&::ASN1_ENUMERATED_get))                                     \
  OSSL_OPTIONAL(ASN1_ENUMERATED_free, decltype(&::ASN1_ENUMERATED_free))                                   \
  /* string values, validity and key algorithm for reports */                                              \
  OSSL_OPTIONAL(ASN1_STRING_type, decltype(&::ASN1_STRING_type))                                           \
  OSSL_OPTIONAL(ASN1_STRING_get0_data, decltype(&::ASN1_STRING_get0_data))                                 \
  OSSL_OPTIONAL(ASN1_STRING_length, decltype(&::ASN1_STRING_length))                                       \
  OSSL_OPTIONAL(X509_get0_notBefore, decltype(&::X509_get0_notBefore))                                     \
  OSSL_OPTIONAL(X509_get0_notAfter, decltype(&::X509_get0_notAfter))                                       \
  OSSL_OPTIONAL(X509_REQ_get_subject_name, decltype(&::X509_REQ_get_subject_name))                         \
  OSSL_OPTIONAL(X509_get_X509_PUBKEY, decltype(&::X509_get_X509_PUBKEY))                                   \
  OSSL_OPTIONAL(X509_PUBKEY_get0_param, decltype(&::X509_PUBKEY_get0_param))                               \
  /* random generator (the seeding's own set: its absence is its own result code) */                      \
  OSSL_OPTIONAL(RAND_bytes, decltype(&::RAND_bytes)) OSSL_OPTIONAL(RAND_seed, decltype(&::RAND_seed))      \
  OSSL_OPTIONAL(RAND_poll, decltype(&::RAND_poll)) OSSL_OPTIONAL(RAND_cleanup, decltype(&::RAND_cleanup))  \
  OSSL_OPTIONAL(RAND_file_name, decltype(&::RAND_file_name))                                               \
  OSSL_OPTIONAL(RAND_load_file, decltype(&::RAND_load_file))                                               \
  OSSL_OPTIONAL(RAND_write_file, decltype(&::RAND_write_file))                                             \
  /* sharing the cached own key object between calls */                                                   \
  OSSL_OPTIONAL(EVP_PKEY_up_ref, decltype(&::EVP_PKEY_up_ref))                                             \
  OSSL_OPTIONAL(X509_up_ref, decltype(&::X509_up_ref))                                                     \
  /* a certificate's cached extension values filled before it is shared */                                 \
  OSSL_OPTIONAL(X509_check_purpose, decltype(&::X509_check_purpose))
