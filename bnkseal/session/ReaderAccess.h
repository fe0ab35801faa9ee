// How the sessions reach readers: the process's counted PC/SC context, the search for a reader
// by a part of its name, and the reader object of the model a name selects. In the library that
// is PC/SC through the reader access classes; the session tests put readers of their own in its
// place.
#pragma once

#include <memory>
#include <string>

#include "reader/Results.h"
#include "reader/SessionServices.h"
#include "reader/SmartcardReader.h"

namespace zv::bnkseal {

class SessionReaderAccess {
  public:
    virtual ~SessionReaderAccess() = default;
    // One reference to the process's context each: 00 00 00 or an error string.
    virtual KtResultString openContext() = 0;
    virtual KtResultString closeContext() = 0;
    // 1 and the full name when a reader's name contains search, else 0.
    virtual int searchReader(std::string& name, const std::string& search) = 0;
    // The object of the model; what its constructor throws passes on.
    virtual std::unique_ptr<C_SmartcardReader> makeReader(ReaderModel model,
                                                          const std::string& name) = 0;
};

SessionReaderAccess& readerAccess();
// nullptr: PC/SC again. Not while sessions exist.
void setReaderAccess(SessionReaderAccess* access);

}  // namespace zv::bnkseal
