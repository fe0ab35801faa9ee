// The card-slot ids of the extension driver's readers bound to the CCID driver: an INF for a
// test's driver store (the card-slot devices of a mini driver's readers carry its name).
#pragma once

#include <fstream>
#include <string>

inline void writeZorccexSlotInf(const std::string& store) {
    std::ofstream(store + "/zorccexslots.inf")
        << "[Version]\nSignature=\"$Windows NT$\"\nClass=SmartCardReader\n"
           "[Manufacturer]\nM=Models,NTamd64\n[Models.NTamd64]\n"
           "Slot=Slot_Install,ZORCCEX_E7A2_3001\\CARDSLOT0\n"
           "[Slot_Install.NT]\n[Slot_Install.NT.Services]\nAddService=zorccid,2,Service\n"
           "[Service]\nServiceType=1\nStartType=3\nErrorControl=1\n"
           "ServiceBinary=%12%\\zorccid.sys\n";
}
