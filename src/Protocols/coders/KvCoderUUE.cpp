#include "coders/KvCoderUUE.h"

const TKvDecodeTable& KvUUEDecodeTable()
{
    static const TKvDecodeTable table = [] {
        TKvDecodeTable t = KvDecodeTableOf(KvUUECodeTable);
        t[' ' - 1] = 0;
        return t;
    }();
    return table;
}

void TKvEncoderUUE::InitializeComponent()
{
    TKvEncoder00E::InitializeComponent();
    SetAlphabet(KvUUECodeTable);
}

void TKvDecoderUUE::InitializeComponent()
{
    TKvDecoder00E::InitializeComponent();
    SetAlphabet(KvUUEDecodeTable(), KvUUECodeTable);
}
