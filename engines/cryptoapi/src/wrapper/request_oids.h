#pragma once
// request_oids: the object identifiers of the private extensions that key-generation requests
// carry, as the issuing bank's certification service and the Avest providers recognise them.
namespace zrs {

// The container-name request extension ("CCERT" naming), and the OID inside its value.
inline constexpr const char* kOidCCertContainerNameExt = "1.3.6.1.4.1.32473.7";
inline constexpr const char* kOidCCertContainerNameValue = "1.3.6.1.4.1.32473.7";
// The previous certificate (issuer and serial) and the proof of possession of the previous key.
inline constexpr const char* kOidPreviousCertExt = "1.3.6.1.4.1.32473.9.1";
inline constexpr const char* kOidPreviousKeyProofExt = "1.3.6.1.4.1.32473.9.2";
// The bank-client extension that a re-key request copies from the current certificate.
inline constexpr const char* kOidBankClientExt = "1.3.6.1.4.1.32473.10.1";
// Avest: the two validity extensions and the card-form extension.
inline constexpr const char* kOidAvestPeriod1Ext = "1.3.6.1.4.1.32473.8.1";
inline constexpr const char* kOidAvestPeriod2Ext = "1.3.6.1.4.1.32473.8.2";
inline constexpr const char* kOidAvestCardExt = "1.3.6.1.4.1.32473.8.3";

// Standard identifiers the requests use.
inline constexpr const char* kOidTitle = "2.5.4.12";
inline constexpr const char* kOidKtrDirectoryAttr = "1.2.643.4.14.3.1.2";
inline constexpr const char* kOidExtensionRequest = "1.2.840.113549.1.9.14";
inline constexpr const char* kOidMsCertExtensions = "1.3.6.1.4.1.311.2.1.14";
inline constexpr const char* kOidSMIMECapabilities = "1.2.840.113549.1.9.15";
inline constexpr const char* kOidCertTemplateName = "1.3.6.1.4.1.311.20.2";

}  // namespace zrs
