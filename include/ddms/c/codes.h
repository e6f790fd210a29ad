/**
 * @file codes.h
 * @brief The result codes of the C entry points, the device states and the
 * compression choices: plain numbers with no function and no type beyond
 * them. Included by ddms/ddms_c.h (the codes), ddms/c/host.h (the states)
 * and ddms/c/sync.h (the compression); the library's engine takes its
 * numbers from here alone.
 */
#ifndef DDMS_C_CODES_H
#define DDMS_C_CODES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @name Result codes
 *  Negative 32-bit values. The first three are the codes of the legacy
 *  interface for the same conditions; the rest carry the facility 0xDD.
 *  @{ */
/** Success. */
#define DDMS_OK ((int32_t)0)
/** No ADB server answers at the address (the connection was refused). */
#define DDMS_E_NO_SERVER ((int32_t)0x8007274Du)
/** A connect, a reply or a wait took longer than its time-out. */
#define DDMS_E_TIMEOUT ((int32_t)0x8007274Cu)
/** The connection broke or closed before the reply was complete. */
#define DDMS_E_CONNECTION_LOST ((int32_t)0x80072746u)
/** An argument is null, empty, out of range or not valid text. */
#define DDMS_E_INVALID_ARG ((int32_t)0x80070057u)
/** Memory ran out. */
#define DDMS_E_OUT_OF_MEMORY ((int32_t)0x8007000Eu)
/** The operation was cancelled by the caller. */
#define DDMS_E_CANCELLED ((int32_t)0x800704C7u)
/** No device matches the selection ("device 'X' not found", "no devices/emulators found"). */
#define DDMS_E_DEVICE_NOT_FOUND ((int32_t)0xA0DD0001u)
/** The selection matches more than one device ("more than one device/emulator"). */
#define DDMS_E_MORE_THAN_ONE_DEVICE ((int32_t)0xA0DD0002u)
/** The device is offline (or still connecting). */
#define DDMS_E_DEVICE_OFFLINE ((int32_t)0xA0DD0003u)
/** The device has not authorised this computer (or is still authorising). */
#define DDMS_E_DEVICE_UNAUTHORIZED ((int32_t)0xA0DD0004u)
/** The server or the device refused the request; the message holds its text. */
#define DDMS_E_REFUSED ((int32_t)0xA0DD0005u)
/** The peer's reply does not follow the protocol (bad length, unknown record). */
#define DDMS_E_PROTOCOL ((int32_t)0xA0DD0006u)
/** The device lacks the feature the call needs. */
#define DDMS_E_NOT_SUPPORTED ((int32_t)0xA0DD0007u)
/** A local file could not be opened, read or written; the message names it and why. */
#define DDMS_E_LOCAL_FILE ((int32_t)0xA0DD0008u)
/** The host name of the server cannot be resolved. */
#define DDMS_E_BAD_ADDRESS ((int32_t)0xA0DD0009u)
/** The peer sent more than a bound allows: more entries than a listing
 *  takes, a larger file than a pull to memory takes, more output than the
 *  collected form of a command keeps. Nothing cut is handed out; the message
 *  names the bound and the setting that raises it. */
#define DDMS_E_LIMIT ((int32_t)0xA0DD000Au)
/** @} */

/** A device's state as a number; the server's own word is kept as text too. */
typedef enum ddms_state {
  DDMS_STATE_UNKNOWN = 0,        /**< a word this library does not know (see the text) */
  DDMS_STATE_DEVICE = 1,         /**< "device": online */
  DDMS_STATE_OFFLINE = 2,        /**< "offline" */
  DDMS_STATE_BOOTLOADER = 3,     /**< "bootloader" */
  DDMS_STATE_RECOVERY = 4,       /**< "recovery" */
  DDMS_STATE_SIDELOAD = 5,       /**< "sideload" */
  DDMS_STATE_RESCUE = 6,         /**< "rescue" */
  DDMS_STATE_UNAUTHORIZED = 7,   /**< "unauthorized": the computer is not allowed yet */
  DDMS_STATE_AUTHORIZING = 8,    /**< "authorizing" */
  DDMS_STATE_CONNECTING = 9,     /**< "connecting" */
  DDMS_STATE_HOST = 10,          /**< "host" */
  DDMS_STATE_NO_PERMISSIONS = 11 /**< "no permissions (...)": the USB device cannot be opened */
} ddms_state;

/** @name Compression of a transfer (ddms_transfer_options.compression)
 *  @{ */
#define DDMS_COMPRESSION_ANY 0    /**< the best that both sides have */
#define DDMS_COMPRESSION_NONE 1   /**< plain SEND and RECV */
#define DDMS_COMPRESSION_BROTLI 2 /**< brotli */
#define DDMS_COMPRESSION_LZ4 3    /**< lz4 */
#define DDMS_COMPRESSION_ZSTD 4   /**< zstd */
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* DDMS_C_CODES_H */
