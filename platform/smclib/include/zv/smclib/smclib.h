// The smart-card driver library a reader driver module is written against: the device extension
// with its vendor attributes, reader and card capabilities, I/O request, OS data and buffers; the
// reader callbacks; SmartcardDeviceControl for the standard smart-card IOCTLs; the ATR update;
// the T=0, T=1 and raw request and reply functions (the host's T=1 engine); the event log and the
// remove locks. Windows names and meanings, served by libzvsmclib.so in the driver host.
//
// Times of the card capabilities (etu, GT, T0.WT, T1.CWT, T1.BWT, T1.BGT) are microseconds,
// clocks kHz, data rates bit/s.
#pragma once

#include "zv/kernel/wdm.h"

#define SMCLIBAPI extern "C" __attribute__((visibility("default")))

// ---- versions and sizes ----------------------------------------------------------------------

// The extension layout this library serves; SmartcardInitialize refuses others.
inline constexpr ULONG SMCLIB_VERSION = 0x150;
inline constexpr ULONG SMCLIB_VERSION_REQUIRED = 0x100;
inline constexpr ULONG MAXIMUM_ATTR_STRING_LENGTH = 32;
inline constexpr ULONG MAXIMUM_SMARTCARD_READERS = 10;
inline constexpr ULONG MAXIMUM_ATR_LENGTH = 33;
// Request and reply buffers hold at least this much (an I/O header, a short APDU and more).
inline constexpr ULONG MIN_BUFFER_SIZE = 288;

// ---- codes ------------------------------------------------------------------------------------

constexpr ULONG SCARD_CTL_CODE(ULONG code) {
    return CTL_CODE(FILE_DEVICE_SMARTCARD, code, METHOD_BUFFERED, FILE_ANY_ACCESS);
}
inline constexpr ULONG IOCTL_SMARTCARD_POWER = SCARD_CTL_CODE(1);
inline constexpr ULONG IOCTL_SMARTCARD_GET_ATTRIBUTE = SCARD_CTL_CODE(2);
inline constexpr ULONG IOCTL_SMARTCARD_SET_ATTRIBUTE = SCARD_CTL_CODE(3);
inline constexpr ULONG IOCTL_SMARTCARD_CONFISCATE = SCARD_CTL_CODE(4);
inline constexpr ULONG IOCTL_SMARTCARD_TRANSMIT = SCARD_CTL_CODE(5);
inline constexpr ULONG IOCTL_SMARTCARD_EJECT = SCARD_CTL_CODE(6);
inline constexpr ULONG IOCTL_SMARTCARD_SWALLOW = SCARD_CTL_CODE(7);
inline constexpr ULONG IOCTL_SMARTCARD_IS_PRESENT = SCARD_CTL_CODE(10);
inline constexpr ULONG IOCTL_SMARTCARD_IS_ABSENT = SCARD_CTL_CODE(11);
inline constexpr ULONG IOCTL_SMARTCARD_SET_PROTOCOL = SCARD_CTL_CODE(12);
inline constexpr ULONG IOCTL_SMARTCARD_GET_STATE = SCARD_CTL_CODE(14);
inline constexpr ULONG IOCTL_SMARTCARD_GET_LAST_ERROR = SCARD_CTL_CODE(15);
inline constexpr ULONG IOCTL_SMARTCARD_GET_PERF_CNTR = SCARD_CTL_CODE(16);

// Card states (ReaderCapabilities.CurrentState).
inline constexpr ULONG SCARD_UNKNOWN = 0;
inline constexpr ULONG SCARD_ABSENT = 1;
inline constexpr ULONG SCARD_PRESENT = 2;
inline constexpr ULONG SCARD_SWALLOWED = 3;
inline constexpr ULONG SCARD_POWERED = 4;
inline constexpr ULONG SCARD_NEGOTIABLE = 5;
inline constexpr ULONG SCARD_SPECIFIC = 6;

// Protocols.
inline constexpr ULONG SCARD_PROTOCOL_UNDEFINED = 0x00000000;
inline constexpr ULONG SCARD_PROTOCOL_T0 = 0x00000001;
inline constexpr ULONG SCARD_PROTOCOL_T1 = 0x00000002;
inline constexpr ULONG SCARD_PROTOCOL_RAW = 0x00010000;
inline constexpr ULONG SCARD_PROTOCOL_Tx = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
inline constexpr ULONG SCARD_PROTOCOL_DEFAULT = 0x80000000;
inline constexpr ULONG SCARD_PROTOCOL_OPTIMAL = 0x00000000;

// The minor codes of IOCTL_SMARTCARD_POWER.
inline constexpr ULONG SCARD_POWER_DOWN = 0;
inline constexpr ULONG SCARD_COLD_RESET = 1;
inline constexpr ULONG SCARD_WARM_RESET = 2;

// Reader types and mechanical properties.
inline constexpr ULONG SCARD_READER_TYPE_SERIAL = 0x01;
inline constexpr ULONG SCARD_READER_TYPE_PARALELL = 0x02;
inline constexpr ULONG SCARD_READER_TYPE_KEYBOARD = 0x04;
inline constexpr ULONG SCARD_READER_TYPE_SCSI = 0x08;
inline constexpr ULONG SCARD_READER_TYPE_IDE = 0x10;
inline constexpr ULONG SCARD_READER_TYPE_USB = 0x20;
inline constexpr ULONG SCARD_READER_TYPE_PCMCIA = 0x40;
inline constexpr ULONG SCARD_READER_TYPE_VENDOR = 0xF0;
inline constexpr ULONG SCARD_READER_SWALLOWS = 0x00000001;
inline constexpr ULONG SCARD_READER_EJECTS = 0x00000002;
inline constexpr ULONG SCARD_READER_CONFISCATES = 0x00000004;

// Attribute ids of IOCTL_SMARTCARD_GET_ATTRIBUTE / SET_ATTRIBUTE: class << 16 | tag.
constexpr ULONG SCARD_ATTR_VALUE(ULONG attrClass, ULONG tag) { return attrClass << 16 | tag; }
inline constexpr ULONG SCARD_CLASS_VENDOR_INFO = 1;
inline constexpr ULONG SCARD_CLASS_COMMUNICATIONS = 2;
inline constexpr ULONG SCARD_CLASS_PROTOCOL = 3;
inline constexpr ULONG SCARD_CLASS_POWER_MGMT = 4;
inline constexpr ULONG SCARD_CLASS_SECURITY = 5;
inline constexpr ULONG SCARD_CLASS_MECHANICAL = 6;
inline constexpr ULONG SCARD_CLASS_VENDOR_DEFINED = 7;
inline constexpr ULONG SCARD_CLASS_IFD_PROTOCOL = 8;
inline constexpr ULONG SCARD_CLASS_ICC_STATE = 9;
inline constexpr ULONG SCARD_CLASS_SYSTEM = 0x7FFF;
inline constexpr ULONG SCARD_ATTR_VENDOR_NAME = SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0100);
inline constexpr ULONG SCARD_ATTR_VENDOR_IFD_TYPE =
    SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0101);
inline constexpr ULONG SCARD_ATTR_VENDOR_IFD_VERSION =
    SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0102);
inline constexpr ULONG SCARD_ATTR_VENDOR_IFD_SERIAL_NO =
    SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0103);
inline constexpr ULONG SCARD_ATTR_CHANNEL_ID = SCARD_ATTR_VALUE(SCARD_CLASS_COMMUNICATIONS, 0x0110);
inline constexpr ULONG SCARD_ATTR_PROTOCOL_TYPES = SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0120);
inline constexpr ULONG SCARD_ATTR_DEFAULT_CLK = SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0121);
inline constexpr ULONG SCARD_ATTR_MAX_CLK = SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0122);
inline constexpr ULONG SCARD_ATTR_DEFAULT_DATA_RATE =
    SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0123);
inline constexpr ULONG SCARD_ATTR_MAX_DATA_RATE = SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0124);
inline constexpr ULONG SCARD_ATTR_MAX_IFSD = SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0125);
inline constexpr ULONG SCARD_ATTR_POWER_MGMT_SUPPORT =
    SCARD_ATTR_VALUE(SCARD_CLASS_POWER_MGMT, 0x0131);
inline constexpr ULONG SCARD_ATTR_CHARACTERISTICS =
    SCARD_ATTR_VALUE(SCARD_CLASS_MECHANICAL, 0x0150);
inline constexpr ULONG SCARD_ATTR_CURRENT_PROTOCOL_TYPE =
    SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0201);
inline constexpr ULONG SCARD_ATTR_CURRENT_CLK = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0202);
inline constexpr ULONG SCARD_ATTR_CURRENT_F = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0203);
inline constexpr ULONG SCARD_ATTR_CURRENT_D = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0204);
inline constexpr ULONG SCARD_ATTR_CURRENT_N = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0205);
inline constexpr ULONG SCARD_ATTR_CURRENT_W = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0206);
inline constexpr ULONG SCARD_ATTR_CURRENT_IFSC = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0207);
inline constexpr ULONG SCARD_ATTR_CURRENT_IFSD = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0208);
inline constexpr ULONG SCARD_ATTR_CURRENT_BWT = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0209);
inline constexpr ULONG SCARD_ATTR_CURRENT_CWT = SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020A);
inline constexpr ULONG SCARD_ATTR_CURRENT_EBC_ENCODING =
    SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020B);
inline constexpr ULONG SCARD_ATTR_ICC_PRESENCE = SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0300);
inline constexpr ULONG SCARD_ATTR_ICC_INTERFACE_STATUS =
    SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0301);
inline constexpr ULONG SCARD_ATTR_ATR_STRING = SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0303);
inline constexpr ULONG SCARD_ATTR_DEVICE_UNIT = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0001);
inline constexpr ULONG SCARD_ATTR_SUPRESS_T1_IFS_REQUEST =
    SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0007);

// The reader callbacks, indices of ReaderFunction.
inline constexpr ULONG RDF_CARD_POWER = 0;
inline constexpr ULONG RDF_TRANSMIT = 1;
inline constexpr ULONG RDF_CARD_EJECT = 2;
inline constexpr ULONG RDF_READER_SWALLOW = 3;
inline constexpr ULONG RDF_CARD_TRACKING = 4;
inline constexpr ULONG RDF_SET_PROTOCOL = 5;
inline constexpr ULONG RDF_DEBUG_LEVEL = 6;
inline constexpr ULONG RDF_CARD_CONFISCATE = 7;
inline constexpr ULONG RDF_IOCTL_VENDOR = 8;
inline constexpr ULONG RDF_ATR_PARSE = 9;
inline constexpr ULONG RDF_MAXIMUM = 16;

// PtsData.Type.
inline constexpr ULONG PTS_TYPE_DEFAULT = 0;
inline constexpr ULONG PTS_TYPE_OPTIMAL = 1;
inline constexpr ULONG PTS_TYPE_USER = 2;

// The requests of a serial byte channel below a reader driver (SerialIoControlCode).
inline constexpr ULONG SMARTCARD_READ = SCARD_CTL_CODE(1000);
inline constexpr ULONG SMARTCARD_WRITE = SCARD_CTL_CODE(1001);

// ---- records ---------------------------------------------------------------------------------

// The header of IOCTL_SMARTCARD_TRANSMIT's input and output: two u32 (8 bytes).
typedef struct _SCARD_IO_REQUEST {
    ULONG dwProtocol;
    ULONG cbPciLength;  // this header's length, 8
} SCARD_IO_REQUEST, *PSCARD_IO_REQUEST;
inline constexpr ULONG kScardIoRequestLength = 8;

typedef struct _CLOCK_RATE_CONVERSION {
    ULONG F;   // clock rate conversion factor Fi
    ULONG fs;  // the card's maximum clock, kHz
} CLOCK_RATE_CONVERSION, *PCLOCK_RATE_CONVERSION;

typedef struct _BIT_RATE_ADJUSTMENT {
    ULONG DNumerator;
    ULONG DDivisor;
} BIT_RATE_ADJUSTMENT, *PBIT_RATE_ADJUSTMENT;

// The ISO/IEC 7816-3 tables by index (TA1's high nibble, low nibble); RFU entries are 0.
SMCLIBAPI CLOCK_RATE_CONVERSION ClockRateConversion[16];
SMCLIBAPI BIT_RATE_ADJUSTMENT BitRateAdjustment[16];

typedef struct _SCARD_CARD_CAPABILITIES {
    BOOLEAN InversConvention;
    ULONG etu;  // us, at the rate the card runs after the protocol selection
    struct {
        UCHAR Buffer[64];
        UCHAR Length;
    } ATR;
    struct {
        UCHAR Buffer[16];
        UCHAR Length;
    } HistoricalChars;
    PCLOCK_RATE_CONVERSION ClockRateConversion;
    PBIT_RATE_ADJUSTMENT BitRateAdjustment;
    UCHAR Fl;  // TA1's high nibble (1 when absent)
    UCHAR Dl;  // TA1's low nibble (1 when absent)
    UCHAR II;
    UCHAR P;
    UCHAR N;   // extra guard time (TC1)
    ULONG GT;  // the extra guard time in us
    struct {
        ULONG Supported;  // SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 as the ATR offers
        ULONG Selected;
    } Protocol;
    struct {
        UCHAR WI;  // work waiting integer (TC2, 10 when absent)
        ULONG WT;  // work waiting time, us
    } T0;
    struct {
        UCHAR IFSC;
        UCHAR CWI;
        UCHAR BWI;
        UCHAR EDC;  // bit 0: CRC, else LRC
        ULONG CWT;  // us
        ULONG BWT;  // us
        ULONG BGT;  // us
    } T1;
    // The rates a protocol selection asks for: the card's own where the reader can run them.
    struct {
        ULONG Type;
        UCHAR Fl;
        UCHAR Dl;
        ULONG CLKFrequency;  // kHz
        ULONG DataRate;      // bit/s
        UCHAR StopBits;
    } PtsData;
    UCHAR Reserved[15];
} SCARD_CARD_CAPABILITIES, *PSCARD_CARD_CAPABILITIES;

typedef struct _SCARD_READER_CAPABILITIES {
    ULONG SupportedProtocols;
    ULONG Reserved;
    ULONG ReaderType;
    ULONG MechProperties;
    ULONG CurrentState;  // a card state, changed under OsData->SpinLock
    ULONG Channel;
    struct {
        ULONG Default;
        ULONG Max;
    } CLKFrequency;  // kHz
    struct {
        ULONG Default;
        ULONG Max;
    } DataRate;  // bit/s
    ULONG MaxIFSD;
    ULONG PowerMgmtSupport;
    ULONG CardConfiscated;
    struct {
        PULONG List;
        UCHAR Entries;
    } DataRatesSupported;
    struct {
        PULONG List;
        UCHAR Entries;
    } CLKFrequenciesSupported;
    UCHAR Reserved1[15];
} SCARD_READER_CAPABILITIES, *PSCARD_READER_CAPABILITIES;

typedef struct _IFD_VERSION {
    USHORT BuildNumber;
    UCHAR VersionMinor;
    UCHAR VersionMajor;
} IFD_VERSION;

typedef struct _VENDOR_ATTR {
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } VendorName;
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } IfdType;
    ULONG UnitNo;
    IFD_VERSION IfdVersion;
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } IfdSerialNo;
    ULONG Reserved[2];
} VENDOR_ATTR, *PVENDOR_ATTR;

// The library's own buffers: BufferSize bytes at Buffer, BufferLength of them in use.
typedef struct _SMARTCARD_REQUEST {
    PUCHAR Buffer;
    ULONG BufferSize;
    ULONG BufferLength;
} SMARTCARD_REQUEST, *PSMARTCARD_REQUEST;
typedef SMARTCARD_REQUEST SMARTCARD_REPLY, *PSMARTCARD_REPLY;

typedef struct _T0_DATA {
    ULONG Lc;
    ULONG Le;
} T0_DATA, *PT0_DATA;

typedef struct _T1_DATA {
    UCHAR IFSC;     // the card's information field size in use
    UCHAR IFSD;     // ours, as announced (32 until an S(IFS) exchange)
    UCHAR NAD;      // node address of the blocks sent
    UCHAR SSN;      // N(S) of our next I-block
    UCHAR RSN;      // N(S) expected of the card's next I-block
    UCHAR Wtx;      // the card's waiting-time multiplier for the next block; 0: none
    UCHAR Retries;  // of the block under way
    UCHAR State;    // the engine's state (informational)
    ULONG BytesSent;
    ULONG BytesReceived;
    ULONG BytesToSend;
    ULONG Reserved[4];
} T1_DATA, *PT1_DATA;

struct SmclibPrivate;

// Owned by the library (SmartcardInitialize / SmartcardExit).
typedef struct _OS_DEP_DATA {
    PDEVICE_OBJECT DeviceObject;  // set by the driver
    PIRP CurrentIrp;              // the request SmartcardDeviceControl serves
    PIRP NotificationIrp;         // the one pending card-tracking request, under SpinLock
    KMUTEX Mutex;                 // serialises SmartcardDeviceControl
    KSPIN_LOCK SpinLock;          // guards CurrentState and NotificationIrp
    IO_REMOVE_LOCK RemoveLock;
    SmclibPrivate* Private;
} OS_DEP_DATA, *POS_DEP_DATA;

typedef struct _SMARTCARD_EXTENSION SMARTCARD_EXTENSION, *PSMARTCARD_EXTENSION;
typedef struct _READER_EXTENSION* PREADER_EXTENSION;  // the driver's own record
typedef NTSTATUS (*PREADER_FUNCTION)(PSMARTCARD_EXTENSION extension);

struct _SMARTCARD_EXTENSION {
    ULONG Version;  // SMCLIB_VERSION
    VENDOR_ATTR VendorAttr;
    PREADER_FUNCTION ReaderFunction[RDF_MAXIMUM];
    SCARD_CARD_CAPABILITIES CardCapabilities;
    ULONG LastError;
    // The request being served: its input and output buffer (one buffer for the buffered
    // codes) and the information it returns.
    struct {
        PULONG Information;
        PUCHAR RequestBuffer;
        ULONG RequestBufferLength;
        PUCHAR ReplyBuffer;
        ULONG ReplyBufferLength;
    } IoRequest;
    ULONG MajorIoControlCode;
    ULONG MinorIoControlCode;  // the input's first u32 where the code has one
    POS_DEP_DATA OsData;
    SCARD_READER_CAPABILITIES ReaderCapabilities;
    PREADER_EXTENSION ReaderExtension;
    SMARTCARD_REPLY SmartcardReply;
    SMARTCARD_REQUEST SmartcardRequest;
    T0_DATA T0;
    T1_DATA T1;
    PVOID PerfInfo;
    ULONG Reserved[25];
};

// ---- routines --------------------------------------------------------------------------------

// Allocates the OS data (mutex, spin lock, remove lock) and the request and reply buffers of
// SmartcardRequest.BufferSize and SmartcardReply.BufferSize bytes (at least MIN_BUFFER_SIZE).
// A Version outside SMCLIB_VERSION_REQUIRED..SMCLIB_VERSION fails with STATUS_UNSUCCESSFUL after
// the OS data were allocated; no pool: STATUS_INSUFFICIENT_RESOURCES.
SMCLIBAPI NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION extension);
// Frees what SmartcardInitialize allocated (also when the driver pointed the buffer fields
// elsewhere meanwhile).
SMCLIBAPI VOID SmartcardExit(PSMARTCARD_EXTENSION extension);

// Serves one device-control request of the reader and completes it, unless the result is
// STATUS_PENDING (a card-tracking request held, or a callback that took the request).
SMCLIBAPI NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION extension, PIRP irp);

// Reads CardCapabilities.ATR into the card capabilities, the rates of the protocol selection and
// the card state (SCARD_SPECIFIC when TA2 fixes a protocol, else SCARD_NEGOTIABLE); an ATR
// beginning 03 is inverted first. STATUS_UNRECOGNIZED_MEDIA for an ATR that does not parse.
SMCLIBAPI NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION extension);

// The exchange of IOCTL_SMARTCARD_TRANSMIT: the request functions append the bytes for the card
// to SmartcardRequest (behind the BufferLength bytes the driver reserved), the reply functions
// take the card's bytes from SmartcardReply and, when the exchange is complete, write the I/O
// header and the response to IoRequest.ReplyBuffer. SmartcardT1Reply returns
// STATUS_MORE_PROCESSING_REQUIRED while another block must go; a reply length 0 is a time-out.
SMCLIBAPI NTSTATUS SmartcardT0Request(PSMARTCARD_EXTENSION extension);
SMCLIBAPI NTSTATUS SmartcardT0Reply(PSMARTCARD_EXTENSION extension);
SMCLIBAPI NTSTATUS SmartcardT1Request(PSMARTCARD_EXTENSION extension);
SMCLIBAPI NTSTATUS SmartcardT1Reply(PSMARTCARD_EXTENSION extension);
SMCLIBAPI NTSTATUS SmartcardRawRequest(PSMARTCARD_EXTENSION extension);
SMCLIBAPI NTSTATUS SmartcardRawReply(PSMARTCARD_EXTENSION extension);

// Bytes of the inverse convention to the direct one and back (bit order and polarity).
SMCLIBAPI VOID SmartcardInvertData(PUCHAR buffer, ULONG length);

// An entry in the host's event log for the object (a device or driver object): the error code,
// the insertion string (may be null) and one dump word.
SMCLIBAPI VOID SmartcardLogError(PVOID object, NTSTATUS errorCode, PUNICODE_STRING insertion,
                                 ULONG dumpData);

// "\DosDevices\SCReader<n>" to the device name; linkName gets the link's name (pool, freed with
// RtlFreeUnicodeString).
SMCLIBAPI NTSTATUS SmartcardCreateLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName);

// The reader's remove lock (OsData->RemoveLock); the forms without a tag use tag 0.
// SmartcardReleaseRemoveLockAndWait is called holding no acquisition: it marks the lock removed
// and waits until every holder has released it.
SMCLIBAPI NTSTATUS SmartcardAcquireRemoveLock(PSMARTCARD_EXTENSION extension);
SMCLIBAPI NTSTATUS SmartcardAcquireRemoveLockWithTag(PSMARTCARD_EXTENSION extension, ULONG tag);
SMCLIBAPI VOID SmartcardReleaseRemoveLock(PSMARTCARD_EXTENSION extension);
SMCLIBAPI VOID SmartcardReleaseRemoveLockWithTag(PSMARTCARD_EXTENSION extension, ULONG tag);
SMCLIBAPI VOID SmartcardReleaseRemoveLockAndWait(PSMARTCARD_EXTENSION extension);

// The library prints nothing; the level is kept for drivers that ask.
SMCLIBAPI VOID SmartcardSetDebugLevel(ULONG level);
SMCLIBAPI ULONG SmartcardGetDebugLevel();
