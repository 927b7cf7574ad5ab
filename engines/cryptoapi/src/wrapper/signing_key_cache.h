#pragma once
// signing_key_cache: the signing-key cache of each CryptoAPI wrapper. Opening a signing key can
// cost a password prompt or a token PIN, so the key last opened stays open until the key-load
// or the last-use time-out passes; a background thread releases expired keys of every cached
// wrapper every 10 seconds.
#include <cstdint>
#include <functional>
#include <string>

#include "capi2_h.h"
#include "pubkey_identifiers.h"
#include "signing_context.h"

namespace zrs {

// True when the cached key has expired: a time-out of 0 disables caching, and the shorter of
// the time-out in force now and the one in force when the key was loaded or last used applies.
bool IsKeyTimeOut(const TCryptoAPI20_DLL& c, TCryptoAPI20_DLL::TKeyClock::time_point NowTime, int32_t InLastReq, int32_t InLastLoad);

// Drops the cached key of the wrapper when it has expired.
void ResetCacheKeyOnTimeOut(TCryptoAPI20_DLL& dll, TCryptoAPI20_DLL::TKeyClock::time_point NowTime, int32_t InLastReq, int32_t InLastLoad);

// Opens or reuses the cached key for Param.aSignCert and attaches it to the certificate; the
// operation holds one reference to it until FinishSignParam.
int32_t LoadSignKeyInCash(TCryptoAPI20_DLL& dll, TSignCertParam& Param, const TPubKeyIdentifiers& PubKeyIdent,
                          int32_t InLastReq, int32_t InLastLoad, bool bInstallCert, bool& bLoaded, bool bShowInfo,
                          int32_t aInfoType);

// Runs a function for every wrapper of a cache: the cache belongs to the engine, which hands
// this in.
using TForEachWrapper = std::function<void(const std::function<void(TCryptoAPI20_DLL&)>&)>;

// One pass of the key-cache thread: drops the expired keys of every wrapper forEach visits whose
// key lock is free; forEach holds no lock of its cache while it visits.
void SweepCachedKeys(const TForEachWrapper& forEach);

// Releases the cache's own reference to the cached key (operations that still hold one keep
// it open until they finish).
void ReleaseCachedSignKey(TCryptoAPI20_DLL& dll);

// The key-cache thread over the wrappers forEach visits: started by the first wrapper that
// enters the cache, stopped and awaited before the cache is freed.
void StartKeyCacheManagerThread(TForEachWrapper forEach);
void StopKeyCacheManagerThread();
bool KeyCacheManagerThreadRunning();

}  // namespace zrs
