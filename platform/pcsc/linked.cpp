// pcsc-lite linked at build time, for the libraries that bind WinSCard when they are built (the
// signature API); the CT-API loads its library at run time instead.
#include "library_calls.h"

namespace zv::platform::pcsc {
namespace {

const detail::LibraryCalls g_linked{
    &::SCardEstablishContext, &::SCardConnect,        &::SCardTransmit,        &::SCardControl,
    &::SCardDisconnect,       &::SCardReleaseContext, &::SCardListReaders,     &::SCardGetAttrib,
    &::SCardStatus,           &::SCardFreeMemory,     &::SCardGetStatusChange, &::SCardReconnect,
    &::SCardCancel,
};

}  // namespace

const EntryPoints& linkedEntryPoints() {
    static const EntryPoints points = detail::entryPointsOver<g_linked>();
    return points;
}

}  // namespace zv::platform::pcsc
