// The reader-model object for a reader, as the session layer makes one per reader: chosen by
// the reader's name and KT_TYPE (chooseReaderModel).
#pragma once

#include <memory>
#include <string>

#include "reader/SessionServices.h"
#include "reader/SmartcardReader.h"

namespace zv::bnkseal {

// Throws C_NoReaderException for a name of no model we drive, and what the model's constructor
// throws (C_OpenReaderException without the reader-direct feature, C_ReaderException when no
// connection is made).
std::unique_ptr<C_SmartcardReader> createReaderObject(const std::string& readerName,
                                                      const std::string& readerType);
// The object of a model already chosen, constructed with the reader's name.
std::unique_ptr<C_SmartcardReader> createReaderObject(ReaderModel model,
                                                      const std::string& readerName);

}  // namespace zv::bnkseal
