/*
 * Turns a reader's name and type into an owned model object in two steps: the overload taking two
 * strings asks chooseReaderModel for the model, then the overload taking a model constructs the
 * matching class.
 */
#include "access/ReaderFactory.h"

#include "access/CtbcsPinReaders.h"
#include "access/PinPadReaders.h"
#include "reader/SessionServices.h"

namespace zv::bnkseal {

std::unique_ptr<C_SmartcardReader> createReaderObject(const std::string& readerName,
                                                      const std::string& readerType) {
    return createReaderObject(chooseReaderModel(readerName, readerType), readerName);
}

std::unique_ptr<C_SmartcardReader> createReaderObject(ReaderModel model,
                                                      const std::string& readerName) {
    switch (model) {
        case ReaderModel::VEDAAdvanced_RS232:
            return std::make_unique<C_VEDAAdvanced_RS232>(readerName);
        case ReaderModel::VEDAAdvanced:
            return std::make_unique<C_VEDAAdvanced>(readerName);
        case ReaderModel::EMVOmnix:
            return std::make_unique<C_EMVOmnix>(readerName);
        case ReaderModel::VEDAPro:
            return std::make_unique<C_VEDAPro>(readerName);
    }
    // Reached for an enum value outside the four cases, so the caller gets an exception and not a
    // null pointer.
    throw C_NoReaderException();
}

}  // namespace zv::bnkseal
