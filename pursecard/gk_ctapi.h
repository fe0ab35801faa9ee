// The three CT-API calls the GeldKarte library makes, behind one table: libpursecard.so
// installs libchipterm32's entry points, tests a scripted terminal.
#pragma once

namespace gk {

struct CtApi {
    char (*init)(unsigned short ctn, unsigned short pn);
    char (*data)(unsigned short ctn, unsigned char* dad, unsigned char* sad, unsigned short lenc,
                 unsigned char* command, unsigned short* lenr, unsigned char* response);
    char (*close)(unsigned short ctn);
};

// nullptr: no terminal at all (every call fails as a terminal that cannot be opened).
void SetCtApi(const CtApi* api);
const CtApi* CurrentCtApi();

}  // namespace gk
