// Fixed texts of the core library. Other programs and stored files rely on
// them, so they are contract: change none of them without changing every reader.
#pragma once

#include <string_view>

namespace zorva::core::texts {

// ---------------------------------------------------------------- local state: configuration root, user directories

inline constexpr std::string_view kNoConfigDir = "cannot locate a config directory for this platform";
inline constexpr std::string_view kCreateConfigDir = "create config dir: ";
inline constexpr std::string_view kCreateUserDir = "create user state dir: ";
inline constexpr std::string_view kAdoptMove = "zorva: adopt: move ";
inline constexpr std::string_view kAdoptCreate = "zorva: adopt: create ";

// ---------------------------------------------------------------- downloads into a chosen folder

// A symbolic link below the chosen folder (or at the file's own name) that a
// download would have to write through; the path follows.
inline constexpr std::string_view kDownloadThroughLink = "refusing to follow a symlink in the destination: ";

// ---------------------------------------------------------------- server addresses

// A socket address whose bracketed IPv6 host is not closed, is followed by
// more than its port, or whose host holds a bracket of its own
// (socket_host_refusal).
inline constexpr std::string_view kUnclosedBracket = "the IPv6 address opens \"[\" and no \"]\" closes it";
inline constexpr std::string_view kAfterBracket = "only \":\" and the port may follow the \"]\" of an IPv6 address";
inline constexpr std::string_view kBracketInHost =
    "the host holds a \"[\" or \"]\" of its own (only a whole IPv6 address is written in brackets, as in [::1]:443)";

// A URL whose user information holds a second "@" (url_port_refusal).
inline constexpr std::string_view kTwoAtSigns =
    "the address holds more than one \"@\" before its host (write an \"@\" of a user name or password as %40)";

// ---------------------------------------------------------------- sealed files

inline constexpr std::string_view kProfileLocked = "profile is locked — sign in (or reconnect) to unlock";
inline constexpr std::string_view kEncryptFailed = "encrypt failed";
inline constexpr std::string_view kNoProfileDir = "no profile dir";
inline constexpr std::string_view kSealMarker = "seal marker: ";

// ---------------------------------------------------------------- secrets store

inline constexpr std::string_view kSecretsParse = "secrets: ";
inline constexpr std::string_view kSecretsLockBusy =
    "secrets lock busy — another zorva program is changing the secrets; try again";
inline constexpr std::string_view kSecretsLockOpen = "secrets lock: ";

// ---------------------------------------------------------------- profile key

inline constexpr std::string_view kProfileKeyDiscarded =
    "zorva: profile key for a no-longer-active account — discarded";
inline constexpr std::string_view kSaltCorruptPrefix = "zorva: device_salt is corrupt (";
inline constexpr std::string_view kSaltCorruptSuffix = " bytes)";
inline constexpr std::string_view kSaltCreate = "zorva: cannot create device_salt: ";
inline constexpr std::string_view kSaltUnreadablePrefix = "zorva: device_salt unreadable (";
inline constexpr std::string_view kSaltUnreadableSuffix = ") — profile stays locked";

// ---------------------------------------------------------------- OS credential store

inline constexpr std::string_view kServiceAuth = "zorva.auth";
inline constexpr std::string_view kServiceS3 = "zorva.s3";
inline constexpr std::string_view kServiceId = "zorva.id";
inline constexpr std::string_view kItemTokens = "tokens";
inline constexpr std::string_view kItemStoreProbe = "store-probe";
inline constexpr std::string_view kItemLegacySeed = "ed25519-seed";
inline constexpr std::string_view kSeedItemPrefix = "ed25519-seed.";

inline constexpr std::string_view kKeychainOpen = "keychain open: ";
inline constexpr std::string_view kKeychainRead = "keychain read: ";
inline constexpr std::string_view kKeychainWrite = "keychain write: ";
inline constexpr std::string_view kKeychainDelete = "keychain delete: ";
inline constexpr std::string_view kOsKeychain = "OS keychain: ";
inline constexpr std::string_view kProbeValue = "zorva";
inline constexpr std::string_view kProbeLost =
    "the token store accepted a write but did not return it — refusing to sign in, the tokens would be lost";

// ---------------------------------------------------------------- identity seed and binding

inline constexpr std::string_view kSecretSeedName = "tag:ed25519-seed";
inline constexpr std::string_view kSeedMigrationRefused =
    "the identity-seed migration could not finish (the OS keychain did not answer), so an absent key "
    "cannot be told from an unreadable one. Refusing to mint a new identity — allow the \"zorva.id\" "
    "keychain item and restart zorva.";
inline constexpr std::string_view kSeedNotBase64 = "stored identity seed is not valid base64: ";
inline constexpr std::string_view kSeedWrongLengthPrefix = "stored identity seed has the wrong length (";
inline constexpr std::string_view kSeedWrongLengthSuffix = " bytes, want 32)";
inline constexpr std::string_view kBindingInvalid =
    "peer identity binding invalid — possible impersonation; aborting";
inline constexpr std::string_view kInvalidFingerprint = "invalid fingerprint: need 64 lowercase hex chars";
inline constexpr std::string_view kIdentityNeedsAccount = "zorvatag identity needs a signed-in account";
inline constexpr std::string_view kIdentityLockedRead =
    "profile is locked — the zorvatag identity is unavailable until the profile key comes back";
inline constexpr std::string_view kIdentityLockedWrite = "profile is locked — cannot store the zorvatag identity";

// ---------------------------------------------------------------- account activation, stored sign-in

inline constexpr std::string_view kSeedAdoption = "zorva: seed adoption: ";
inline constexpr std::string_view kSeedAdoptionReadLegacy = "read legacy: ";
inline constexpr std::string_view kSeedAdoptionProbe = "probe: ";
inline constexpr std::string_view kSeedAdoptionWrite = "write: ";
inline constexpr std::string_view kSeedAdoptionDeleteLegacy = "delete legacy: ";
inline constexpr std::string_view kStoredTokenParse = "stored token parse: ";
inline constexpr std::string_view kNoRefreshToken = "no refresh token returned (need the offline_access scope)";
inline constexpr std::string_view kUnknownUsername = "(unknown)";
// The lock file that serialises the writers of the saved sign-in across
// processes; "auth lock: <path>: <system error>" or, after the wait limit,
// "auth lock: <path> is held by another zorva program (waited <n> s)".
inline constexpr std::string_view kAuthLockFile = "auth.lock";
inline constexpr std::string_view kAuthLock = "auth lock: ";
inline constexpr std::string_view kAuthLockHeld = " is held by another zorva program (waited ";

}  // namespace zorva::core::texts

namespace zorva::core::texts {

// Said once per process when credentials go to the private file store.
inline constexpr std::string_view kNoSecretService =
    "zorva: no Secret Service on the session bus — keeping credentials in ";
inline constexpr std::string_view kNoSecretServiceSuffix = " (readable only by this user)";

}  // namespace zorva::core::texts

namespace zorva::core::texts {

// ---------------------------------------------------------------- settings file

// Said when the settings were saved but `profile.meta.json` could not be written.
inline constexpr std::string_view kProfileMeta = "zorva: profile meta: ";
// A settings write refused because the key this program holds no longer
// opens the profile.
inline constexpr std::string_view kSettingsKeyDoesNotOpen =
    "the profile key held here no longer opens this profile — another program started it over";

}  // namespace zorva::core::texts

namespace zorva::core::texts {

// ---------------------------------------------------------------- tag names (reasons sent to peers and users)

inline constexpr std::string_view kTagEmpty = "empty";
inline constexpr std::string_view kTagInvalidChar = "invalid character";
inline constexpr std::string_view kTagTooShort = "too short";
inline constexpr std::string_view kTagTooLong = "too long";
inline constexpr std::string_view kTagStartLetter = "must start with a letter";

}  // namespace zorva::core::texts

namespace zorva::core::texts {

// ---------------------------------------------------------------- certificate pin of the cloud QUIC plane

inline constexpr std::string_view kCertPinMismatch = "cloud QUIC: cert pin mismatch";

}  // namespace zorva::core::texts

namespace zorva::core::texts {

// ---------------------------------------------------------------- firewall

inline constexpr std::string_view kFirewallRuleName = "zorva";
inline constexpr std::string_view kNoProgramPath = "cannot resolve this program's path";
inline constexpr std::string_view kNoPowershell = "powershell.exe not found in System32";
inline constexpr std::string_view kElevationFailed = "elevation was declined or failed";
inline constexpr std::string_view kRuleNotAdded = "the firewall rule was not added";
inline constexpr std::string_view kRuleNotRemoved = "the firewall rule was not removed";
// This system's firewalls (nftables, iptables, ufw, firewalld) have no
// per-program rules; the user opens ports in their own firewall tool.
inline constexpr std::string_view kAddRuleUnsupported =
    "adding a firewall rule for zorva is not supported on this system — allow zorva's UDP and TCP "
    "ports in your firewall (ufw, firewalld or nftables) instead";
inline constexpr std::string_view kRemoveRuleUnsupported =
    "removing a firewall rule for zorva is not supported on this system — zorva adds none here";

}  // namespace zorva::core::texts

namespace zorva::core::texts {

// ---------------------------------------------------------------- native file and folder dialogs

inline constexpr std::string_view kPickFilesTitle = "zorva - choose file(s) to send";
inline constexpr std::string_view kPickFolderTitle = "zorva - choose a folder";
inline constexpr std::string_view kPickerMissing =
    "zenity not found — install the zenity package to choose files and folders";

// ---------------------------------------------------------------- profile reset

inline constexpr std::string_view kNothingToReset = "the profile is not locked — nothing to reset";

// ---------------------------------------------------------------- seal task

inline constexpr std::string_view kNoDeviceSalt = "could not derive the profile key (device salt)";
inline constexpr std::string_view kKeyDoesNotOpen = "the profile key does not open this profile's sealed files";
inline constexpr std::string_view kNoKeyHeld = "no profile key held";
inline constexpr std::string_view kSealSecretsMigration = "secrets migration: ";
inline constexpr std::string_view kSealSeedMigration = "seed migration: ";
inline constexpr std::string_view kReseal = "reseal: ";
// The line of one file the reseal pass cannot read (every program).
inline constexpr std::string_view kResealFile = "zorva: reseal ";
inline constexpr std::string_view kStorageProfilePrefix = "s3:";
inline constexpr std::string_view kSealMagic = "ZVQ1";

}  // namespace zorva::core::texts
