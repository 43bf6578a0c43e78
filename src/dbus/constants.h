#pragma once

#include <cstdint>

// The names and texts of the call-status controller, kept together so that the
// wording the daemon's users and tests rely on lives in one place.
namespace dbus {

// What the voice-call service sends from the object path of a call whenever the
// call's status changes; the status is the first body value.
inline constexpr char kVoiceCallInterface[] = "org.nemomobile.voicecall.VoiceCall";
inline constexpr char kStatusChangedMember[] = "statusChanged";
inline constexpr char kStatusChangedSignal[] = "org.nemomobile.voicecall.VoiceCall.statusChanged";

// The status of a call that is ringing; every other status means it is not.
inline constexpr std::int64_t kIncomingStatus = 5;

// Errors returned by Start, each followed by ": " and its cause where it has one.
inline constexpr char kErrInitializeLEDState[] = "initialize LED state";
inline constexpr char kErrAlreadyStarted[] = "controller already started";
inline constexpr char kErrSubscribe[] = "subscribe to voice call signals";

// Failures of reading a status.
inline constexpr char kErrMissingStatus[] = "missing call status";
inline constexpr char kErrUnexpectedStatusType[] = "unexpected call status type: ";
inline constexpr char kErrNotDecimal[] = "is not a signed decimal integer";
inline constexpr char kErrOutOfRange[] = "is out of the signed 64-bit range";

// Log lines of the voice-call task, each followed by ": " and the failure's text.
inline constexpr char kLogParseFailed[] = "failed to parse call status";
inline constexpr char kLogUpdateFailed[] = "failed to update LED";
inline constexpr char kLogRemoveMatchFailed[] = "failed to remove voice call match";

}  // namespace dbus
