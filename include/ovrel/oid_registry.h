/*
 * Gives known object identifiers small integers, so that code reading certificates, signed
 * messages or keys can switch on an enum value instead of comparing encoded bytes. Encoded input
 * enters through look_up_OID when only the contents are at hand, or through parse_OID when tag and
 * length still precede them. Printing also accepts raw contents, so an identifier need not have a
 * number here to be shown as text.
 */
#pragma once
// The registry of object identifiers: the DER encodings of a fixed set of
// OIDs, looked up by encoding and printed as dotted text.
#include <ovrel/compiler.h>

// Object identifiers known to the registry, by number (registry order).
enum OID {
    OID_id_dsa_with_sha1, // 1.2.840.10030.4.3
    OID_id_dsa, // 1.2.840.10040.4.1
    OID_id_ecPublicKey, // 1.2.840.10045.2.1
    // Curves have identifiers of their own: a key marked OID_id_ecPublicKey names its curve in the
    // algorithm parameters, so both must be looked up to know the key type.
    OID_id_prime192v1, // 1.2.840.10045.3.1.1
    // Encoded contents are 2a 86 48 ce 3d 03 01 07: the first two arcs share a byte (40*1 + 2 =
    // 42), and larger arcs take base-128 digits with the top bit set on all but the last, so 840 =
    // 6*128 + 72 becomes 86 48.
    OID_id_prime256v1, // 1.2.840.10045.3.1.7
    OID_id_ecdsa_with_sha1, // 1.2.840.10045.4.1
    OID_id_ecdsa_with_sha224, // 1.2.840.10045.4.3.1
    OID_id_ecdsa_with_sha256, // 1.2.840.10045.4.3.2
    OID_id_ecdsa_with_sha384, // 1.2.840.10045.4.3.3
    OID_id_ecdsa_with_sha512, // 1.2.840.10045.4.3.4
    OID_rsaEncryption, // 1.2.840.113549.1.1.1
    OID_md2WithRSAEncryption, // 1.2.840.113549.1.1.2
    OID_md3WithRSAEncryption, // 1.2.840.113549.1.1.3
    OID_md5WithRSAEncryption, // 1.2.840.113549.1.1.4
    OID_sha1WithRSAEncryption, // 1.2.840.113549.1.1.5
    OID_sha256WithRSAEncryption, // 1.2.840.113549.1.1.11
    OID_sha384WithRSAEncryption, // 1.2.840.113549.1.1.12
    OID_sha512WithRSAEncryption, // 1.2.840.113549.1.1.13
    // Follows the final arc (14), not the digest size, so comparing enum values says nothing about
    // strength.
    OID_sha224WithRSAEncryption, // 1.2.840.113549.1.1.14
    OID_data, // 1.2.840.113549.1.7.1
    OID_signed_data, // 1.2.840.113549.1.7.2
    OID_email_address, // 1.2.840.113549.1.9.1
    OID_contentType, // 1.2.840.113549.1.9.3
    OID_messageDigest, // 1.2.840.113549.1.9.4
    OID_signingTime, // 1.2.840.113549.1.9.5
    OID_smimeCapabilites, // 1.2.840.113549.1.9.15
    OID_smimeAuthenticatedAttrs, // 1.2.840.113549.1.9.16.2.11
    OID_md2, // 1.2.840.113549.2.2
    OID_md4, // 1.2.840.113549.2.4
    OID_md5, // 1.2.840.113549.2.5
    // Numeric order breaks here, as 48018 comes after 113549; a binary search over encodings
    // cannot rely on enum order.
    OID_mskrb5, // 1.2.840.48018.1.2.2
    OID_krb5, // 1.2.840.113554.1.2.2
    // Extends the arcs of OID_krb5 by one, so a lookup must compare lengths too: a prefix match
    // would confuse the two.
    OID_krb5u2u, // 1.2.840.113554.1.2.2.3
    OID_msIndirectData, // 1.3.6.1.4.1.311.2.1.4
    OID_msStatementType, // 1.3.6.1.4.1.311.2.1.11
    OID_msSpOpusInfo, // 1.3.6.1.4.1.311.2.1.12
    OID_msPeImageDataObjId, // 1.3.6.1.4.1.311.2.1.15
    OID_msIndividualSPKeyPurpose, // 1.3.6.1.4.1.311.2.1.21
    OID_msOutlookExpress, // 1.3.6.1.4.1.311.16.4
    OID_ntlmssp, // 1.3.6.1.4.1.311.2.2.10
    OID_spnego, // 1.3.6.1.5.5.2
    OID_IAKerb, // 1.3.6.1.5.2.5
    OID_PKU2U, // 1.3.5.1.5.2.7
    OID_Scram, // 1.3.6.1.5.5.14
    OID_certAuthInfoAccess, // 1.3.6.1.5.5.7.1.1
    OID_sha1, // 1.3.14.3.2.26
    OID_id_ansip384r1, // 1.3.132.0.34
    OID_sha256, // 2.16.840.1.101.3.4.2.1
    OID_sha384, // 2.16.840.1.101.3.4.2.2
    OID_sha512, // 2.16.840.1.101.3.4.2.3
    OID_sha224, // 2.16.840.1.101.3.4.2.4
    // The 2.5.4 attribute types encode in three bytes, here 55 04 03, since 2*40 + 5 = 85 = 0x55.
    OID_commonName, // 2.5.4.3
    OID_surname, // 2.5.4.4
    OID_countryName, // 2.5.4.6
    OID_locality, // 2.5.4.7
    OID_stateOrProvinceName, // 2.5.4.8
    OID_organizationName, // 2.5.4.10
    OID_organizationUnitName, // 2.5.4.11
    OID_title, // 2.5.4.12
    OID_description, // 2.5.4.13
    OID_name, // 2.5.4.41
    OID_givenName, // 2.5.4.42
    OID_initials, // 2.5.4.43
    OID_generationalQualifier, // 2.5.4.44
    OID_subjectKeyIdentifier, // 2.5.29.14
    OID_keyUsage, // 2.5.29.15
    OID_subjectAltName, // 2.5.29.17
    OID_issuerAltName, // 2.5.29.18
    OID_basicConstraints, // 2.5.29.19
    OID_crlDistributionPoints, // 2.5.29.31
    OID_certPolicies, // 2.5.29.32
    OID_authorityKeyIdentifier, // 2.5.29.35
    OID_extKeyUsage, // 2.5.29.37
    OID_NetlogonMechanism, // 1.2.752.43.14.2
    OID_appleLocalKdcSupported, // 1.2.752.43.14.3
    OID_gostCPSignA, // 1.2.643.2.2.35.1
    OID_gostCPSignB, // 1.2.643.2.2.35.2
    OID_gostCPSignC, // 1.2.643.2.2.35.3
    OID_gost2012PKey256, // 1.2.643.7.1.1.1.1
    OID_gost2012PKey512, // 1.2.643.7.1.1.1.2
    OID_gost2012Digest256, // 1.2.643.7.1.1.2.2
    OID_gost2012Digest512, // 1.2.643.7.1.1.2.3
    OID_gost2012Signature256, // 1.2.643.7.1.1.3.2
    OID_gost2012Signature512, // 1.2.643.7.1.1.3.3
    OID_gostTC26Sign256A, // 1.2.643.7.1.2.1.1.1
    OID_gostTC26Sign256B, // 1.2.643.7.1.2.1.1.2
    OID_gostTC26Sign256C, // 1.2.643.7.1.2.1.1.3
    OID_gostTC26Sign256D, // 1.2.643.7.1.2.1.1.4
    OID_gostTC26Sign512A, // 1.2.643.7.1.2.1.2.1
    OID_gostTC26Sign512B, // 1.2.643.7.1.2.1.2.2
    OID_gostTC26Sign512C, // 1.2.643.7.1.2.1.2.3
    OID_sm2, // 1.2.156.10197.1.301
    OID_sm3, // 1.2.156.10197.1.401
    OID_SM2_with_SM3, // 1.2.156.10197.1.501
    OID_sm3WithRSAEncryption, // 1.2.156.10197.1.504
    OID_TPMLoadableKey, // 2.23.133.10.1.3
    OID_TPMImportableKey, // 2.23.133.10.1.4
    OID_TPMSealedData, // 2.23.133.10.1.5
    // Enumerators count up from 0, so this last one equals the number of entries and is never a
    // valid identifier; new entries must go before it.
    OID__NR
};

// The OID whose DER contents (no tag, no length) are data[0..datasize), or
// OID__NR when it is not in the registry.
enum OID look_up_OID(const void *data, size_t datasize);
// data is a complete DER OID (tag, one-byte length, contents): 0 or -74.
[[nodiscard]] int parse_OID(const void *data, size_t datasize, enum OID *oid);
// Dotted text of DER contents: characters written, -74 ("(bad)" written) or
// -105 when the buffer is too small.
int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize);
// Takes a registry number instead of encoded bytes, and differs from sprint_oid only in letter
// case. OID__NR has no identifier behind it, so check a lookup's result before passing it. The
// longest text listed above, for OID_smimeAuthenticatedAttrs, has 26 characters, not counting a
// terminator.
int sprint_OID(enum OID oid, char *buffer, size_t bufsize);
