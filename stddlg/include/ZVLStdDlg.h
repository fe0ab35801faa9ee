/* The standard dialogs library (libzvlstddlg.so): ready-made dialogs for other programs, run on
 * the caller's GUI thread over the caller's window. Plain C.
 *
 * Texts are UTF-8 ("ANSI" of our programs). Window, bitmap and icon handles are those of
 * platform/window: small numbers in pointer types, so 32-bit fields carry them whole. A dialog
 * needs the host's QApplication and its thread; without them an export that needs a window
 * answers its could-not-be-created code at once. */
#ifndef ZVLSTDDLG_H
#define ZVLSTDDLG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HWND__* HWND;
typedef struct HBITMAP__* HBITMAP;
typedef struct HICON__* HICON;

/* ---- results ------------------------------------------------------------------------------ */
#define ZVL_OK 0            /* done; a dialog: the user confirmed with OK */
#define ZVL_CANCELLED 1     /* cancelled, or the dialog could not be created or run */
#define ZVL_MISSING 4       /* a required record or handle pointer is null */
#define ZVL_NO_MEMORY 6     /* out of memory creating a dialog or handle */
#define ZVL_NOT_AVAILABLE 7 /* no window behind the handle, or not implemented */
#define ZVL_NOT_FOUND 13    /* ZVLStdDialog_GetSelItemData */

/* ---- flags shared by several dialogs -------------------------------------------------------- */
#define ZVL_SKINNED 0x10000000u   /* background, button colours and host notifications */
#define ZVL_CLOSE_ONLY 0x02000000u /* select-one: OK hidden, Cancel shows caption 6 */

/* ---- look and feel: ZVLStdDialog_SetGlobalResource / GetGlobalResource types --------------- */
#define ZVL_RES_SKIN_STYLE 1
#define ZVL_RES_USE_BITMAP 2
#define ZVL_RES_BITMAP 3 /* HBITMAP, owned by the caller */
#define ZVL_RES_COLOURED_BUTTONS 4
#define ZVL_RES_STORED 5
#define ZVL_RES_BUTTON_COLOUR 6 /* COLORREF 0x00BBGGRR */
#define ZVL_RES_STRING 7
#define ZVL_RES_STRINGS 8
#define ZVL_RES_HOST 9     /* index 0 mask, 1 open message, 2 close message, 3 close request, 4 window */
#define ZVL_RES_CAPTION 10 /* index 0 OK, 1 Cancel, 2 Yes, 3 No, 4 Ignore, 5 Retry, 6 Close */

#define ZVL_HOST_POST_OPEN 0x1
#define ZVL_HOST_POST_CLOSE 0x2
#define ZVL_HOST_CLOSE_REQUEST 0x4
#define ZVL_HOST_TO_WINDOW 0x8

/* ---- handle record ---------------------------------------------------------------------------- */
#define ZVL_KIND_LOG 1
#define ZVL_KIND_PROGRESS 2
#define ZVL_KIND_PROPERTY_SET 3

struct ZVLStdDialogHandle;

/* What ZVLStdDialogFlexShowDialog was last given (property sets). */
typedef struct ZVLFlexShowParams {
    struct ZVLStdDialogHandle* handle;
    HWND parent;
    const char* caption;
    const char* text;
    uint32_t flags;
    int32_t helpValue;
} ZVLFlexShowParams;

/* The library's record behind a log window, progress window or property set. The caller only
 * holds a pointer and passes it back. */
typedef struct ZVLStdDialogHandle {
    int32_t kind;
    void* progressWindow;
    void* logWindow;
    ZVLFlexShowParams flexParams;
    void* items;
    int32_t ownsLogDescription; /* always 0 */
} ZVLStdDialogHandle;

/* ---- log window ---------------------------------------------------------------------------- */
#define ZVL_LOG_KEEP_LAST_TEN 0x10000u

#define ZVL_TAB_SEND 0
#define ZVL_TAB_POST 1
#define ZVL_TAB_SET_EVENT 2
#define ZVL_TAB_POST_THREAD 3

/* One action button of the log window. */
typedef struct ZVLLogTab {
    const char* text;
    uint32_t reserved4;
    uint32_t wParam;
    uint32_t target; /* window handle (send, post), event handle, or thread id */
    uint32_t message;
    uint32_t kind; /* ZVL_TAB_* */
} ZVLLogTab;

/* Kept by the log window from creation until it is deleted, with its tab records. */
typedef struct ZVLLogInfo {
    uint16_t reserved0;
    HWND parent;
    uint32_t flags;
    const char* caption;    /* ZVLStdDialog_ChangeLogInfo */
    const char* statusText; /* ZVLStdDialog_ChangeLogInfo */
    uint32_t reserved18;
    uint16_t tabCount;
    ZVLLogTab* tabs;
} ZVLLogInfo;

/* ---- progress window ---------------------------------------------------------------------- */
#define ZVL_PROGRESS_MODAL 0x100u
#define ZVL_PROGRESS_DISABLE_PARENT 0x200u
#define ZVL_PROGRESS_BUTTON 0x400u
#define ZVL_PROGRESS_ICON 0x800u
#define ZVL_PROGRESS_PICTURE 0x2000u

#define ZVL_UPDATE_CAPTION 0x1u
#define ZVL_UPDATE_TEXT 0x2u
#define ZVL_UPDATE_SECOND_LINE 0x4u
#define ZVL_UPDATE_ICON_LINE 0x8u
#define ZVL_UPDATE_BUTTON 0x10u
#define ZVL_UPDATE_ICON 0x20u
#define ZVL_UPDATE_POSITION 0x40u
#define ZVL_UPDATE_PICTURE 0x80u

/* Read during the update call only. */
typedef struct ZVLProgressUpdateInfo {
    uint32_t reserved0;
    uint32_t mask; /* ZVL_UPDATE_* */
    const char* caption;
    const char* text;       /* 1001 */
    const char* secondLine; /* 1004 */
    const char* iconLine;   /* 1003 */
    const char* buttonText; /* 1000 */
    HICON icon;
    HBITMAP picture;
    int8_t position; /* 0 to 100 */
    uint8_t padding[3];
} ZVLProgressUpdateInfo;

/* Copied into the window at creation. */
typedef struct ZVLProgressCreateInfo {
    uint32_t size; /* sizeof(ZVLProgressCreateInfo), not checked */
    HWND parent;   /* receives the button's message */
    uint32_t flags;
    uint32_t message; /* posted to the parent when button 1000 is pressed, wParam 0 */
    uint32_t lParam;
    uint32_t reserved20;
    const ZVLProgressUpdateInfo* update; /* applied when the window opens, or null */
} ZVLProgressCreateInfo;

/* ---- selection ------------------------------------------------------------------------------ */
#define ZVL_SELECT_GROW 0x1u
#define ZVL_SELECT_MULTI_STYLE 0x20000u /* no single-selection style */
#define ZVL_SELECT_LIST_VIEW 0x40000u
#define ZVL_SELECT_HEADER_ROW 0x80000u
#define ZVL_SELECT_SORT_ASCENDING 0x400000u
#define ZVL_SELECT_SORT_DESCENDING 0x800000u
#define ZVL_SELECT_COMBO 0x4000000u
#define ZVL_SELECT_NO_CALLBACKS 0x80000000u

typedef struct ZVLSelItem {
    const char* text;
    int32_t data;
    int16_t state; /* non-zero: selected */
} ZVLSelItem;

struct ZVLSelItemEx;

/* Codes: -1000 key, -1002 click, -1003 double click, -1004 right click, -1005 right double
 * click, -1006 Return, or a menu command id. Answers: 2 do not confirm (double click), 9 end
 * with Cancel, 14 end with OK. */
typedef int (*ZVLSelItemCallback)(int code, HWND dialog, struct ZVLSelItemEx* item,
                                  int* reserved);

typedef struct ZVLSelItemEx {
    const char* text; /* list view: the columns, separated by tabs */
    int32_t data;
    int16_t state;
    uint8_t reserved10[8];
    ZVLSelItemCallback callback; /* list view only */
    uint8_t reserved22[4];
    ZVLSelItem* menu; /* list view only: text and command id (-1 separator) */
    uint32_t menuCount;
    uint8_t reserved34[4];
    ZVLSelItem* source; /* the library's: the item ZVLStdDialog_SelectOneOfNItems converted */
} ZVLSelItemEx;

typedef struct ZVLTreeText {
    uint32_t reserved0;
    const char* text;
} ZVLTreeText;

typedef struct ZVLTreeNode {
    uint32_t reserved0;
    struct ZVLTreeNode* parent;
    struct ZVLTreeNode* firstChild;
    uint32_t reserved12;
    struct ZVLTreeNode* nextSibling;
    uint32_t reserved20;
    const ZVLTreeText* textHolder;
    void* treeItem; /* written by the dialog */
    uint32_t reserved32;
    uint32_t reserved36;
    int16_t checked;
} ZVLTreeNode;

/* ---- input, account, hex -------------------------------------------------------------------- */
#define ZVL_INPUT_FOREGROUND 0x2u
#define ZVL_INPUT_CENTRE_SCREEN 0x4u
#define ZVL_INPUT_CENTRE_PARENT 0x8u
#define ZVL_INPUT_PASSWORD 0x10u

#define ZVL_ACCOUNT_RETYPE 0x100u

typedef struct ZVLAccountInfo {
    uint8_t minName; /* 0: no limit */
    uint8_t maxName;
    char name[256];
    uint8_t minPassword;
    uint8_t maxPassword;
    char password[256];
} ZVLAccountInfo;

#define ZVL_HEX_COPY_BACK 0x10000u
#define ZVL_HEX_SAVE 0x20000u
#define ZVL_HEX_LOAD 0x40000u

/* ---- property sets ----------------------------------------------------------------------- */
#define ZVL_FLEX_CHOICE_LIST 1
#define ZVL_FLEX_NUMBER_LIST 2
#define ZVL_FLEX_COMMAND_BUTTON 3 /* a click posts the numeric value as a message to the host */
#define ZVL_FLEX_ON_OFF 4         /* choices "Off" and "On", numeric value 0 or 1 */
#define ZVL_FLEX_TEXT 5
#define ZVL_FLEX_NUMBER 6
#define ZVL_FLEX_FILE 7
#define ZVL_FLEX_FOLDER 8
#define ZVL_FLEX_NOTIFY_BUTTON 11 /* a click posts ZVL_FLEX_NOTIFY (wParam 1) to the host */
#define ZVL_FLEX_PASSWORD 12

/* ZVLStdDialogFlexSetItemStrValue indexes below 0 (0 and above add the choice {index, text}). */
#define ZVL_FLEX_STRING_VALUE (-1)
#define ZVL_FLEX_RENAME_FIRST_CHOICE (-3)
#define ZVL_FLEX_RENAME_SECOND_CHOICE (-4)
#define ZVL_FLEX_ADD_CHOICE_ZERO (-5)

/* ZVLStdDialogFlexSetItemData / GetItemData selectors. */
#define ZVL_FLEX_MINIMUM 1
#define ZVL_FLEX_MAXIMUM 2
#define ZVL_FLEX_READ_ONLY 3
#define ZVL_FLEX_POINTER 4
#define ZVL_FLEX_TYPE 5 /* get only */
#define ZVL_FLEX_NUMERIC 6
#define ZVL_FLEX_STRING 7 /* get only: the string value's text */

/* ZVLStdDialogFlexShowDialog flags. */
#define ZVL_FLEX_EMBEDDED 0x10000u /* over the host's client area, without caption */
#define ZVL_FLEX_NOTIFY_HOST 0x20000u
#define ZVL_FLEX_WIDEN 0x40000u
#define ZVL_FLEX_TALL 0x80000u

/* Messages between the property-set dialog and its host window.
 * ZVL_FLEX_NOTIFY to the host: wParam 0 opened (lParam the dialog), 1 a notify button was
 * clicked, 2 an item is about to change (lParam the record, for both).
 * ZVL_FLEX_COMMAND to the dialog: wParam 1 end with code lParam (0 or -1 give 2), 2 show the
 * record's text for its item. */
#define ZVL_FLEX_NOTIFY 2913
#define ZVL_FLEX_COMMAND 2912

/* What the host may read during ZVL_FLEX_NOTIFY, and what it sends with ZVL_FLEX_COMMAND 2. */
typedef struct ZVLFlexNotification {
    HWND dialog;
    int32_t itemId;
    int32_t reserved8; /* 0 */
    char text[256];    /* the item's text as shown, cut to 255 bytes */
    uint8_t reserved268[4];
    int32_t value; /* the item's value in the property list */
    void* pointer; /* the pointer attribute when the string value is one of the choices */
} ZVLFlexNotification;

/* ---- tagged-value lists ------------------------------------------------------------------ */
#define ZVL_TBLOB_SELECTION_STATES 0x10000u /* tree viewer: check boxes, stored on OK */
#define ZVL_TBLOB_CONTEXT_MENU 0x20000u
#define ZVL_TBLOB_VALUE_LINES 0x40000u
#define ZVL_TBLOB_EXPLORER 0x80000u

/* The list and registry of ZVLStdDialogShowTBlobList are zvlib objects (zvlib/TBlobList.h,
 * zvlib/ObjFactory.h); C callers pass them on as they got them. */
#ifdef __cplusplus
namespace zvlib {
class CTBlobList;
class CTObjFactory;
}  // namespace zvlib
typedef zvlib::CTBlobList ZVLTBlobList;
typedef zvlib::CTObjFactory ZVLTagRegistry;
#else
typedef struct ZVLTBlobList ZVLTBlobList;
typedef struct ZVLTagRegistry ZVLTagRegistry;
#endif

/* ---- exports ---------------------------------------------------------------------------------- */
typedef int32_t ZVLHRESULT;
#define ZVL_S_OK 0
#define ZVL_S_FALSE 1
#define ZVL_CLASS_E_CLASSNOTAVAILABLE ((ZVLHRESULT)0x80040111u)

typedef struct ZVLGUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} ZVLGUID;

ZVLHRESULT DllCanUnloadNow(void);
ZVLHRESULT DllGetClassObject(const ZVLGUID* classId, const ZVLGUID* interfaceId, void** object);
ZVLHRESULT DllRegisterServer(void);

int ZVLStdDialog_SetGlobalResource(int type, int index, intptr_t value);
intptr_t ZVLStdDialog_GetGlobalResource(int type, int index);
int ZVLStdDialog_FlexibleConfig(void* ignored);

int ZVLStdDialog_CreateLogDialog(ZVLLogInfo* info, ZVLStdDialogHandle** handle);
int ZVLStdDialog_DeleteLogDialog(ZVLStdDialogHandle** handle);
int ZVLStdDialog_AddLogEntry(ZVLStdDialogHandle* handle, const char* text);
int ZVLStdDialog_ChangeLogInfo(ZVLStdDialogHandle* handle, const ZVLLogInfo* info);
int ZVLStdDialog_ServeLog(ZVLStdDialogHandle* handle);
int ZVLStdDialog_GetLogInfo(ZVLStdDialogHandle* handle, int selector, int32_t* value,
                            int32_t* size);

int ZVLStdDialogCreateProgressDialog(ZVLStdDialogHandle** handle,
                                     const ZVLProgressCreateInfo* info);
int ZVLStdDialogUpdateProgressInfo(ZVLStdDialogHandle* handle, const ZVLProgressUpdateInfo* info);
int ZVLStdDialogDestroyProgressDialog(ZVLStdDialogHandle** handle);

int ZVLStdDialog_AddSelItem(const char* text, int32_t data, int16_t state, ZVLSelItem** items,
                            int16_t* count);
int ZVLStdDialog_FreeSelItems(ZVLSelItem** items, int16_t count);
int ZVLStdDialog_GetSelItemData(const ZVLSelItem* items, int16_t count, int16_t n,
                                int32_t* data);
int ZVLStdDialog_SelectOneOfNItems(HWND parent, const char* caption, const char* text,
                                   ZVLSelItem* items, int16_t count, uint32_t flags,
                                   int32_t helpValue);
int ZVLStdDialog_SelectOneOfNItemsEx(HWND parent, const char* caption, const char* text,
                                     ZVLSelItemEx* items, int16_t count, uint32_t flags,
                                     int32_t helpValue);
int ZVLStdDialog_SelectTreeItems(HWND parent, const char* caption, const char* text,
                                 ZVLTreeNode* root, int16_t value1, int16_t value2,
                                 intptr_t ignored1, intptr_t ignored2);

int ZVLStdDialog_Input(HWND parent, const char* caption, const char* prompt,
                       const char* defaultText, char* buffer, int16_t maximum, uint32_t flags,
                       int32_t helpValue);
int ZVLStdDialogGetAccount(HWND parent, const char* caption, const char* text,
                           ZVLAccountInfo* account, uint32_t flags, int32_t helpValue);
int ZVLStdDialog_HexDump(HWND parent, const char* caption, uint8_t* data, uint16_t length,
                         uint32_t flags, int32_t helpValue);

int ZVLStdDialogCreateFlexHandle(ZVLStdDialogHandle** handle);
int ZVLStdDialogCloseFlexHandle(ZVLStdDialogHandle** handle);
int ZVLStdDialogFlexAddItem(ZVLStdDialogHandle* handle, int32_t id, int32_t type, const char* name);
int ZVLStdDialogFlexSetItemStrValue(ZVLStdDialogHandle* handle, int32_t id, int32_t index,
                                    const char* text);
int ZVLStdDialogFlexSetItemdwValue(ZVLStdDialogHandle* handle, int32_t id, uint32_t value);
int ZVLStdDialogFlexSetItemData(ZVLStdDialogHandle* handle, int32_t id, int32_t ignored,
                                int32_t selector, intptr_t value);
intptr_t ZVLStdDialogFlexGetItemData(ZVLStdDialogHandle* handle, int32_t id, int32_t ignored,
                                     int32_t selector);
const char* ZVLStdDialogFlexGetItemStrValue(ZVLStdDialogHandle* handle, int32_t id);
uint32_t ZVLStdDialogFlexGetItemdwValue(ZVLStdDialogHandle* handle, int32_t id);
int ZVLStdDialogFlexShowDialog(ZVLStdDialogHandle* handle, HWND host, const char* caption,
                               const char* text, uint32_t flags, int32_t helpValue);

int ZVLStdDialogShowTBlobList(HWND parent, const char* caption, const char* text,
                              ZVLTBlobList* list, ZVLTagRegistry* registry, uint32_t flags,
                              int32_t helpValue);

#ifdef __cplusplus
}
#endif

#endif /* ZVLSTDDLG_H */
