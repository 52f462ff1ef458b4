#pragma once
// Two-letter language codes (ISO 639-1) and country codes (ISO 3166-1 alpha-2)
// as closed enumerations whose values are their fixed positions.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/result.h"

namespace dl {

// Every ISO 639-1 code except bh, in the alphabetical order of the languages'
// English names (Abkhazian, Afar, Afrikaans, ..., Zhuang, Zulu).
enum class LangCodeISO639 : std::uint8_t {
    Ab, Aa, Af, Ak, Sq, Am, Ar, An, Hy, As, Av, Ae,
    Ay, Az, Bm, Ba, Eu, Be, Bn, Bi, Bs, Br, Bg, My,
    Ca, Ch, Ce, Ny, Zh, Cu, Cv, Kw, Co, Cr, Hr, Cs,
    Da, Dv, Nl, Dz, En, Eo, Et, Ee, Fo, Fj, Fi, Fr,
    Fy, Ff, Gd, Gl, Lg, Ka, De, El, Kl, Gn, Gu, Ht,
    Ha, He, Hz, Hi, Ho, Hu, Is, Io, Ig, Id, Ia, Ie,
    Iu, Ik, Ga, It, Ja, Jv, Kn, Kr, Ks, Kk, Km, Ki,
    Rw, Ky, Kv, Kg, Ko, Kj, Ku, Lo, La, Lv, Li, Ln,
    Lt, Lu, Lb, Mk, Mg, Ms, Ml, Mt, Gv, Mi, Mr, Mh,
    Mn, Na, Nv, Nd, Nr, Ng, Ne, No, Nb, Nn, Oc, Oj,
    Or, Om, Os, Pi, Ps, Fa, Pl, Pt, Pa, Qu, Ro, Rm,
    Rn, Ru, Se, Sm, Sg, Sa, Sc, Sr, Sn, Sd, Si, Sk,
    Sl, So, St, Es, Su, Sw, Ss, Sv, Tl, Ty, Tg, Ta,
    Tt, Te, Th, Bo, Ti, To, Ts, Tn, Tr, Tk, Tw, Ug,
    Uk, Ur, Uz, Ve, Vi, Vo, Wa, Cy, Wo, Xh, Ii, Yi,
    Yo, Za, Zu,
};
inline constexpr std::size_t kLangCodeISO639Count = 183;

// Every officially assigned ISO 3166-1 alpha-2 code, in the alphabetical order
// of the countries' English short names (Afghanistan, Aland Islands, Albania,
// ..., Zambia, Zimbabwe).
enum class CountryCodeISO3166_1 : std::uint8_t {
    AF, AX, AL, DZ, AS, AD, AO, AI, AQ, AG, AR, AM,
    AW, AU, AT, AZ, BS, BH, BD, BB, BY, BE, BZ, BJ,
    BM, BT, BO, BQ, BA, BW, BV, BR, IO, BN, BG, BF,
    BI, CV, KH, CM, CA, KY, CF, TD, CL, CN, CX, CC,
    CO, KM, CG, CD, CK, CR, CI, HR, CU, CW, CY, CZ,
    DK, DJ, DM, DO, EC, EG, SV, GQ, ER, EE, SZ, ET,
    FK, FO, FJ, FI, FR, GF, PF, TF, GA, GM, GE, DE,
    GH, GI, GR, GL, GD, GP, GU, GT, GG, GN, GW, GY,
    HT, HM, VA, HN, HK, HU, IS, IN, ID, IR, IQ, IE,
    IM, IL, IT, JM, JP, JE, JO, KZ, KE, KI, KP, KR,
    KW, KG, LA, LV, LB, LS, LR, LY, LI, LT, LU, MO,
    MG, MW, MY, MV, ML, MT, MH, MQ, MR, MU, YT, MX,
    FM, MD, MC, MN, ME, MS, MA, MZ, MM, NA, NR, NP,
    NL, NC, NZ, NI, NE, NG, NU, NF, MK, MP, NO, OM,
    PK, PW, PS, PA, PG, PY, PE, PH, PN, PL, PT, PR,
    QA, RE, RO, RU, RW, BL, SH, KN, LC, MF, PM, VC,
    WS, SM, ST, SA, SN, RS, SC, SL, SG, SX, SK, SI,
    SB, SO, ZA, GS, SS, ES, LK, SD, SR, SJ, SE, CH,
    SY, TW, TJ, TZ, TH, TL, TG, TK, TO, TT, TN, TR,
    TM, TC, TV, UG, UA, AE, GB, US, UM, UY, UZ, VU,
    VE, VN, VG, VI, WF, EH, YE, ZM, ZW,
};
inline constexpr std::size_t kCountryCodeISO3166_1Count = 249;

// Exactly two lower-case ASCII letters forming a listed code, compared byte for
// byte; anything else is UnknownLanguageCode carrying the code as text (invalid
// UTF-8 replaced by U+FFFD).
Result<LangCodeISO639> parse_lang_code_iso639(std::string_view code);
// Exactly two upper-case ASCII letters forming a listed code; anything else is
// UnknownCountryCode carrying the code as text.
Result<CountryCodeISO3166_1> parse_country_code_iso3166_1(std::string_view code);

// The two-letter code of a variant ("en", "US").
std::string_view lang_code_iso639_code(LangCodeISO639 lang);
std::string_view country_code_iso3166_1_code(CountryCodeISO3166_1 country);

}  // namespace dl
