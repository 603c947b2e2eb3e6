#pragma once
// Packed binary-coded decimal: two decimal digits per byte.

unsigned int _bcd2bin(unsigned char val);
unsigned char _bin2bcd(unsigned int val);
