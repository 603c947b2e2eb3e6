#!/usr/bin/env python3
"""Generate the host-test tables of the A64 instruction encoder and decoder.

Encoder cases: each case is a call of one aarch64_insn_gen_* function and the
assembly text of the instruction it should build; llvm-mc assembles the text
and its encoding becomes the expected value. Text that llvm-mc refuses (an
impossible logical immediate, say) expects the fault instruction instead.

Decoder cases: instruction words (random and aimed at the branch, literal and
hint spaces) disassembled by llvm-objdump; the mnemonic gives the expected
answers of the classifiers.

Usage: tools/gen-insn-cases.py [OUTDIR]   (default tests/host/arch/arm64/lib)
Writes insn_gen_cases.inc and insn_class_cases.inc.
"""
import os
import random
import re
import subprocess
import sys
import tempfile

LLVM_MC = "llvm-mc-14"
LLVM_OBJDUMP = "llvm-objdump-14"
MATTR = "+v8.7a,+lse,+rcpc,+sve,+sve2,+bti,+pauth,+mte"
FAULT = 0xD4202000

rng = random.Random(20240611)
cases = []  # (C expression, assembly text or None for "must fault")


def xreg(n, sp=False):
    return ("sp" if sp else "xzr") if n == 31 else "x%d" % n


def wreg(n, sp=False):
    return ("wsp" if sp else "wzr") if n == 31 else "w%d" % n


def reg(n, is64, sp=False):
    return xreg(n, sp) if is64 else wreg(n, sp)


def variant(is64):
    return "AARCH64_INSN_VARIANT_64BIT" if is64 else "AARCH64_INSN_VARIANT_32BIT"


def R(n):
    return "(enum aarch64_insn_register)%d" % n


def rr():
    return rng.randrange(32)


def add(expr, text):
    cases.append((expr, text))


PC = 0x40100000


def gen_branches():
    for _ in range(24):
        off = rng.randrange(-(1 << 25), 1 << 25) * 4
        for t, m in ((0, "b"), (1, "bl")):
            add("aarch64_insn_gen_branch_imm(%#x, %#x, (enum aarch64_insn_branch_type)%d)"
                % (PC, (PC + off) & (2**64 - 1), t), "%s #%d" % (m, off))
    for off in (0x8000000 - 4, -0x8000000):
        add("aarch64_insn_gen_branch_imm(%#x, %#x, AARCH64_INSN_BRANCH_NOLINK)" % (PC, PC + off),
            "b #%d" % off)
    for _ in range(16):
        off = rng.randrange(-(1 << 18), 1 << 18) * 4
        n, is64 = rr(), rng.random() < 0.5
        for t, m in ((3, "cbz"), (4, "cbnz")):
            add("aarch64_insn_gen_comp_branch_imm(%#x, %#x, %s, %s, (enum aarch64_insn_branch_type)%d)"
                % (PC, PC + off, R(n), variant(is64), t), "%s %s, #%d" % (m, reg(n, is64), off))
    conds = ["eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"]
    for c, name in enumerate(conds):
        off = rng.randrange(-(1 << 18), 1 << 18) * 4
        add("aarch64_insn_gen_cond_branch_imm(%#x, %#x, (enum aarch64_insn_condition)%d)"
            % (PC, PC + off, c), "b.%s #%d" % (name, off))
    for n in (0, 1, 17, 29, 30, 31):
        for t, m in ((0, "br"), (1, "blr"), (2, "ret")):
            add("aarch64_insn_gen_branch_reg(%s, (enum aarch64_insn_branch_type)%d)" % (R(n), t),
                "%s %s" % (m, xreg(n)))


def gen_hints():
    for crop in (0, 1, 2, 3, 4, 5, 7, 8, 0xa, 0xc, 0xe, 0x10, 0x11, 0x12, 0x14, 0x16,
                 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x22, 0x24, 0x26):
        add("aarch64_insn_gen_hint((enum aarch64_insn_hint_cr_op)(%#x << 5))" % crop, "hint #%d" % crop)
    add("aarch64_insn_gen_nop()", "nop")
    mb = ["sy", "st", "ld", "ish", "ishst", "ishld", "nsh", "nshst", "nshld"]
    for t, name in enumerate(mb):
        add("aarch64_insn_gen_dmb((enum aarch64_insn_mb_type)%d)" % t, "dmb %s" % name)
        add("aarch64_insn_gen_dsb((enum aarch64_insn_mb_type)%d)" % t, "dsb %s" % name)


def gen_loads_stores():
    ldr = {0: ("ldrb", "strb", False), 1: ("ldrh", "strh", False), 2: ("ldr", "str", False),
           3: ("ldr", "str", True)}
    for size in range(4):
        lm, sm, is64 = ldr[size]
        for _ in range(4):
            t, n, m = rr(), rr(), rr()
            add("aarch64_insn_gen_load_store_reg(%s, %s, %s, (enum aarch64_insn_size_type)%d, AARCH64_INSN_LDST_LOAD_REG_OFFSET)"
                % (R(t), R(n), R(m), size),
                "%s %s, [%s, %s]" % (lm, reg(t, is64), xreg(n, True), xreg(m)))
            add("aarch64_insn_gen_load_store_reg(%s, %s, %s, (enum aarch64_insn_size_type)%d, AARCH64_INSN_LDST_STORE_REG_OFFSET)"
                % (R(t), R(n), R(m), size),
                "%s %s, [%s, %s]" % (sm, reg(t, is64), xreg(n, True), xreg(m)))
            imm = rng.randrange(4096) << size
            add("aarch64_insn_gen_load_store_imm(%s, %s, %d, (enum aarch64_insn_size_type)%d, AARCH64_INSN_LDST_LOAD_IMM_OFFSET)"
                % (R(t), R(n), imm, size),
                "%s %s, [%s, #%d]" % (lm, reg(t, is64), xreg(n, True), imm))
            add("aarch64_insn_gen_load_store_imm(%s, %s, %d, (enum aarch64_insn_size_type)%d, AARCH64_INSN_LDST_STORE_IMM_OFFSET)"
                % (R(t), R(n), imm, size),
                "%s %s, [%s, #%d]" % (sm, reg(t, is64), xreg(n, True), imm))
        # offsets the unsigned form cannot hold
        add("aarch64_insn_gen_load_store_imm(%s, %s, %d, (enum aarch64_insn_size_type)%d, AARCH64_INSN_LDST_LOAD_IMM_OFFSET)"
            % (R(1), R(2), 4096 << size, size), None)
        if size:
            add("aarch64_insn_gen_load_store_imm(%s, %s, %d, (enum aarch64_insn_size_type)%d, AARCH64_INSN_LDST_LOAD_IMM_OFFSET)"
                % (R(1), R(2), (1 << size) + 1, size), None)
    for _ in range(8):
        off = rng.randrange(-(1 << 18), 1 << 18) * 4
        t, is64 = rr(), rng.random() < 0.5
        add("aarch64_insn_gen_load_literal(%#x, %#x, %s, %s)" % (PC, PC + off, R(t), "true" if is64 else "false"),
            "ldr %s, #%d" % (reg(t, is64), off))
    for is64 in (False, True):
        scale = 8 if is64 else 4
        for _ in range(5):
            # writeback into a transferred register is unpredictable: keep them apart
            n = rr()
            t1, t2 = rng.sample([r for r in range(32) if r != n], 2)
            off = rng.randrange(-64, 64) * scale
            for ty, m, pre in ((4, "ldp", True), (5, "stp", True), (6, "ldp", False), (7, "stp", False)):
                mem = ("[%s, #%d]!" % (xreg(n, True), off)) if pre else ("[%s], #%d" % (xreg(n, True), off))
                add("aarch64_insn_gen_load_store_pair(%s, %s, %s, %d, %s, (enum aarch64_insn_ldst_type)%d)"
                    % (R(t1), R(t2), R(n), off, variant(is64), ty),
                    "%s %s, %s, %s" % (m, reg(t1, is64), reg(t2, is64), mem))
        for off in (64 * scale, -65 * scale, scale // 2):
            add("aarch64_insn_gen_load_store_pair(%s, %s, %s, %d, %s, AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX)"
                % (R(1), R(2), R(3), off, variant(is64)), None)
    suffix = {0: "b", 1: "h", 2: "", 3: ""}
    for size in range(4):
        is64 = size == 3
        for ty, m in ((8, "ldxr"), (9, "ldaxr")):
            t, n = rr(), rr()
            add("aarch64_insn_gen_load_store_ex(%s, %s, AARCH64_INSN_REG_ZR, (enum aarch64_insn_size_type)%d, (enum aarch64_insn_ldst_type)%d)"
                % (R(t), R(n), size, ty), "%s%s %s, [%s]" % (m, suffix[size], reg(t, is64), xreg(n, True)))
        for ty, m in ((10, "stxr"), (11, "stlxr")):
            # the status register must differ from the others
            t, n, s = rng.sample(range(31), 3)
            add("aarch64_insn_gen_load_store_ex(%s, %s, %s, (enum aarch64_insn_size_type)%d, (enum aarch64_insn_ldst_type)%d)"
                % (R(t), R(n), R(s), size, ty),
                "%s%s %s, %s, [%s]" % (m, suffix[size], wreg(s), reg(t, is64), xreg(n, True)))


def gen_atomics():
    ops = ["ldadd", "ldclr", "ldeor", "ldset", "swp"]
    orders = ["", "a", "l", "al"]
    for size in (2, 3):
        is64 = size == 3
        for op, m in enumerate(ops):
            for order, o in enumerate(orders):
                t, n, s = rr(), rr(), rr()
                add("aarch64_insn_gen_atomic_ld_op(%s, %s, %s, (enum aarch64_insn_size_type)%d, (enum aarch64_insn_mem_atomic_op)%d, (enum aarch64_insn_mem_order_type)%d)"
                    % (R(t), R(n), R(s), size, op, order),
                    "%s%s %s, %s, [%s]" % (m, o, reg(s, is64), reg(t, is64), xreg(n, True)))
        for order, o in enumerate(orders):
            r, n, v = rr(), rr(), rr()
            add("aarch64_insn_gen_cas(%s, %s, %s, (enum aarch64_insn_size_type)%d, (enum aarch64_insn_mem_order_type)%d)"
                % (R(r), R(n), R(v), size, order),
                "cas%s %s, %s, [%s]" % (o, reg(r, is64), reg(v, is64), xreg(n, True)))
    for ty, tn in enumerate(("pld", "pli", "pst")):
        for tg, gn in enumerate(("l1", "l2", "l3")):
            for po, pn in enumerate(("keep", "strm")):
                n = rr()
                add("aarch64_insn_gen_prefetch(%s, (enum aarch64_insn_prfm_type)%d, (enum aarch64_insn_prfm_target)%d, (enum aarch64_insn_prfm_policy)%d)"
                    % (R(n), ty, tg, po), "prfm %s%s%s, [%s]" % (tn, gn, pn, xreg(n, True)))


def gen_arith():
    names = ["add", "sub", "adds", "subs"]
    for is64 in (False, True):
        for t, m in enumerate(names):
            for _ in range(4):
                d, n = rr(), rr()
                imm = rng.randrange(4096)
                shifted = rng.random() < 0.4
                val = imm << 12 if shifted else imm
                dsp = t < 2  # ADD/SUB (immediate) write SP, ADDS/SUBS write ZR
                text = "%s %s, %s, #%d%s" % (m, reg(d, is64, dsp), reg(n, is64, True), imm,
                                             ", lsl #12" if shifted else "")
                add("aarch64_insn_gen_add_sub_imm(%s, %s, %d, %s, (enum aarch64_insn_adsb_type)%d)"
                    % (R(d), R(n), val, variant(is64), t), text)
                d, n, mm = rr(), rr(), rr()
                sh = rng.randrange(64 if is64 else 32)
                add("aarch64_insn_gen_add_sub_shifted_reg(%s, %s, %s, %d, %s, (enum aarch64_insn_adsb_type)%d)"
                    % (R(d), R(n), R(mm), sh, variant(is64), t),
                    "%s %s, %s, %s, lsl #%d" % (m, reg(d, is64), reg(n, is64), reg(mm, is64), sh))
        add("aarch64_insn_gen_add_sub_imm(%s, %s, %d, %s, AARCH64_INSN_ADSB_ADD)"
            % (R(1), R(2), 0x1001, variant(is64)), None)
        add("aarch64_insn_gen_add_sub_shifted_reg(%s, %s, %s, %d, %s, AARCH64_INSN_ADSB_ADD)"
            % (R(1), R(2), R(3), 64 if is64 else 32, variant(is64)), None)
        bf = ["bfm", "ubfm", "sbfm"]
        width = 64 if is64 else 32
        for t, m in enumerate(bf):
            for _ in range(4):
                d, n = rr(), rr()
                immr, imms = rng.randrange(width), rng.randrange(width)
                add("aarch64_insn_gen_bitfield(%s, %s, %d, %d, %s, (enum aarch64_insn_bitfield_type)%d)"
                    % (R(d), R(n), immr, imms, variant(is64), t),
                    "%s %s, %s, #%d, #%d" % (m, reg(d, is64), reg(n, is64), immr, imms))
        add("aarch64_insn_gen_bitfield(%s, %s, %d, 0, %s, AARCH64_INSN_BITFIELD_MOVE)"
            % (R(1), R(2), width, variant(is64)), None)
        mw = ["movz", "movk", "movn"]
        for t, m in enumerate(mw):
            for shift in ((0, 16, 32, 48) if is64 else (0, 16)):
                d, imm = rr(), rng.randrange(65536)
                add("aarch64_insn_gen_movewide(%s, %d, %d, %s, (enum aarch64_insn_movewide_type)%d)"
                    % (R(d), imm, shift, variant(is64), t),
                    "%s %s, #%d, lsl #%d" % (m, reg(d, is64), imm, shift))
        add("aarch64_insn_gen_movewide(%s, 1, %d, %s, AARCH64_INSN_MOVEWIDE_ZERO)"
            % (R(1), 64 if is64 else 32, variant(is64)), None)
        add("aarch64_insn_gen_movewide(%s, 0x10000, 0, %s, AARCH64_INSN_MOVEWIDE_ZERO)"
            % (R(1), variant(is64)), None)
        d, n = rr(), rr()
        add("aarch64_insn_gen_data1(%s, %s, %s, AARCH64_INSN_DATA1_REVERSE_16)" % (R(d), R(n), variant(is64)),
            "rev16 %s, %s" % (reg(d, is64), reg(n, is64)))
        add("aarch64_insn_gen_data1(%s, %s, %s, AARCH64_INSN_DATA1_REVERSE_32)" % (R(d), R(n), variant(is64)),
            "%s %s, %s" % ("rev32" if is64 else "rev", reg(d, is64), reg(n, is64)))
        add("aarch64_insn_gen_data1(%s, %s, %s, AARCH64_INSN_DATA1_REVERSE_64)" % (R(d), R(n), variant(is64)),
            ("rev %s, %s" % (reg(d, is64), reg(n, is64))) if is64 else None)
        for t, m in enumerate(["udiv", "sdiv", "lslv", "lsrv", "asrv", "rorv"]):
            d, n, mm = rr(), rr(), rr()
            add("aarch64_insn_gen_data2(%s, %s, %s, %s, (enum aarch64_insn_data2_type)%d)"
                % (R(d), R(n), R(mm), variant(is64), t),
                "%s %s, %s, %s" % (m, reg(d, is64), reg(n, is64), reg(mm, is64)))
        for t, m in enumerate(["madd", "msub"]):
            d, a, n, mm = rr(), rr(), rr(), rr()
            add("aarch64_insn_gen_data3(%s, %s, %s, %s, %s, (enum aarch64_insn_data3_type)%d)"
                % (R(d), R(a), R(n), R(mm), variant(is64), t),
                "%s %s, %s, %s, %s" % (m, reg(d, is64), reg(n, is64), reg(mm, is64), reg(a, is64)))
        for t, m in enumerate(["and", "bic", "orr", "orn", "eor", "eon", "ands", "bics"]):
            for _ in range(2):
                d, n, mm = rr(), rr(), rr()
                sh = rng.randrange(width)
                add("aarch64_insn_gen_logical_shifted_reg(%s, %s, %s, %d, %s, (enum aarch64_insn_logic_type)%d)"
                    % (R(d), R(n), R(mm), sh, variant(is64), t),
                    "%s %s, %s, %s, lsl #%d" % (m, reg(d, is64), reg(n, is64), reg(mm, is64), sh))
        d, mm = rr(), rr()
        add("aarch64_insn_gen_move_reg(%s, %s, %s)" % (R(d), R(mm), variant(is64)),
            "orr %s, %s, %s" % (reg(d, is64), reg(31, is64), reg(mm, is64)))
        for _ in range(4):
            d, n, mm = rr(), rr(), rr()
            lsb = rng.randrange(width)
            add("aarch64_insn_gen_extr(%s, %s, %s, %s, %d)" % (variant(is64), R(mm), R(n), R(d), lsb),
                "extr %s, %s, %s, #%d" % (reg(d, is64), reg(n, is64), reg(mm, is64), lsb))
        add("aarch64_insn_gen_extr(%s, %s, %s, %s, %d)" % (variant(is64), R(1), R(2), R(3), width), None)


def bitmask_value(esz, ones, rot, width):
    elem = (1 << ones) - 1
    elem = ((elem >> rot) | (elem << (esz - rot))) & ((1 << esz) - 1) if rot else elem
    v = 0
    for i in range(width // esz):
        v |= elem << (i * esz)
    return v


def gen_logical_imm():
    names = {0: "and", 2: "orr", 4: "eor", 6: "ands"}
    for is64 in (False, True):
        width = 64 if is64 else 32
        values = []
        for esz in (2, 4, 8, 16, 32, 64):
            if esz > width:
                continue
            for _ in range(4):
                ones = rng.randrange(1, esz)
                values.append(bitmask_value(esz, ones, rng.randrange(esz), width))
        # arbitrary values: mostly not encodable (llvm-mc decides)
        values += [rng.getrandbits(width) for _ in range(6)]
        values += [0, (1 << width) - 1, 0x5555, 0x00ff00ff00ff00ff & ((1 << width) - 1)]
        if not is64:
            values.append(0x1_0000_00ff)
        for v in values:
            t = rng.choice(list(names))
            d, n = rr(), rr()
            text = "%s %s, %s, #%#x" % (names[t], reg(d, is64, t != 6), reg(n, is64), v)
            if v == 0 or v == (1 << width) - 1 or v >> width:
                text = None  # the assembler may take these as aliases; the encoder never does
            add("aarch64_insn_gen_logical_immediate((enum aarch64_insn_logic_type)%d, %s, %s, %s, %#xULL)"
                % (t, variant(is64), R(n), R(d), v), text)


def gen_adr():
    for _ in range(8):
        off = rng.randrange(-(1 << 20), 1 << 20)
        d = rr()
        add("aarch64_insn_gen_adr(%#x, %#x, %s, AARCH64_INSN_ADR_TYPE_ADR)" % (PC, PC + off, R(d)),
            "adr %s, #%d" % (xreg(d), off))
        pages = rng.randrange(-(1 << 20), 1 << 20)
        pc = PC + rng.randrange(4096) // 4 * 4
        target = ((pc & ~0xfff) + pages * 4096 + rng.randrange(4096)) & (2**64 - 1)
        add("aarch64_insn_gen_adr(%#x, %#x, %s, AARCH64_INSN_ADR_TYPE_ADRP)" % (pc, target, R(d)),
            "adrp %s, #%d" % (xreg(d), pages * 4096))
    add("aarch64_insn_gen_adr(%#x, %#x, %s, AARCH64_INSN_ADR_TYPE_ADR)" % (PC, PC + (1 << 20), R(1)), None)
    add("aarch64_insn_gen_adr(%#x, %#x, %s, AARCH64_INSN_ADR_TYPE_ADRP)" % (PC, PC + (1 << 32), R(1)), None)


def assemble(lines):
    """Encodings of each line (None where llvm-mc refuses it)."""
    src = "\n".join(lines) + "\n"
    p = subprocess.run([LLVM_MC, "-triple=aarch64", "-mattr=" + MATTR, "-show-encoding"],
                       input=src, capture_output=True, text=True)
    bad = set(int(m.group(1)) for m in re.finditer(r"<stdin>:(\d+):\d+: error", p.stderr))
    encs = [int("".join(reversed(m.group(1).replace("0x", "").split(","))), 16)
            for m in re.finditer(r"encoding: \[([^\]]+)\]", p.stdout)]
    out, it = [], iter(encs)
    for i in range(len(lines)):
        out.append(None if (i + 1) in bad else next(it))
    if next(it, None) is not None:
        sys.exit("llvm-mc produced more encodings than lines")
    return out


def gen_class_words():
    words = [rng.getrandbits(32) for _ in range(3000)]
    # branches, exceptions and system instructions: bits 28:26 = 101
    words += [(rng.getrandbits(32) & ~(7 << 26)) | (5 << 26) for _ in range(3000)]
    # register branches: 1101011 opc op2 op3 Rn op4
    words += [0xD6000000 | (rng.getrandbits(25)) for _ in range(1500)]
    words += [0xD61F0000 | (rng.choice((0, 1, 2, 4, 5, 8, 9)) << 21) | (rng.choice((0, 2, 3)) << 10)
              | (rng.randrange(32) << 5) | rng.choice((0, 31)) | (rng.getrandbits(1) << 24)
              for _ in range(1500)]
    # loads of literals: bits 29:27 = 011, 25:24 = 00
    words += [(rng.getrandbits(32) & ~(0x3B << 24)) | (0x18 << 24) for _ in range(1000)]
    words += [0x10000000 | (rng.getrandbits(32) & 0x60ffffff) | (rng.getrandbits(1) << 31) for _ in range(200)]
    # the hint space and the barriers
    words += [0xD503201F | (i << 5) for i in range(128)]
    words += [0xD503301F | (i << 5) for i in range(128)]
    return words


BRANCH_IMM = {"b", "bl", "cbz", "cbnz", "tbz", "tbnz"}
BRANCH_REG = {"br", "blr", "ret", "braa", "brab", "braaz", "brabz", "blraa", "blrab", "blraaz",
              "blrabz", "retaa", "retab", "eret", "eretaa", "eretab"}
STEPPABLE = {"nop", "xpaclri", "pacia1716", "pacib1716", "paciaz", "paciasp", "pacibz", "pacibsp", "bti"}


def classify(words):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "w.s")
        obj = os.path.join(tmp, "w.o")
        with open(src, "w") as f:
            for w in words:
                f.write(".inst %#010x\n" % w)
        subprocess.run([LLVM_MC, "-triple=aarch64", "-filetype=obj", "-o", obj, src], check=True)
        p = subprocess.run([LLVM_OBJDUMP, "-d", "--no-show-raw-insn", "--mattr=" + MATTR, obj],
                           capture_output=True, text=True, check=True)
    texts = {}
    for line in p.stdout.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(.*)$", line)
        if m:
            texts[int(m.group(1), 16) // 4] = m.group(2).split("//")[0].split("<")[0].strip()
    out = []
    for i, w in enumerate(words):
        text = texts[i]
        parts = text.split(None, 1)
        mnem = parts[0] if parts else ""
        ops = [o.strip() for o in parts[1].split(",")] if len(parts) > 1 else []
        flags = 0
        bimm = mnem in BRANCH_IMM or mnem.startswith("b.")
        if bimm:
            flags |= 1
        if bimm or mnem in BRANCH_REG:
            flags |= 2
        literal = (mnem in ("adr", "adrp") and ops[0][0] == "x") or (
            mnem in ("ldr", "ldrsw", "prfm") and len(ops) >= 2 and not ops[1].startswith("[")
            and (mnem == "prfm" or ops[0][0] in "wx"))
        if literal:
            flags |= 4
        if mnem in STEPPABLE:
            flags |= 8
        out.append((w, flags, text))
    return out


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "tests", "host", "arch", "arm64", "lib")
    for g in (gen_branches, gen_hints, gen_loads_stores, gen_atomics, gen_arith, gen_logical_imm, gen_adr):
        g()
    texts = [t for _, t in cases if t is not None]
    encs = iter(assemble(texts))
    header = "// Generated by tools/gen-insn-cases.py with %s; do not edit.\n" % LLVM_MC
    with open(os.path.join(outdir, "insn_gen_cases.inc"), "w") as f:
        f.write(header)
        f.write("// INSN_CASE(expected encoding, assembly text, generator call)\n")
        for expr, text in cases:
            enc = next(encs) if text is not None else None
            if enc is None:
                enc, text = FAULT, "<refused> " + (text or "")
            f.write("INSN_CASE(%#010x, %s, %s)\n" % (enc, c_string(text.strip()), expr))
    with open(os.path.join(outdir, "insn_class_cases.inc"), "w") as f:
        f.write("// Generated by tools/gen-insn-cases.py with %s; do not edit.\n" % LLVM_OBJDUMP)
        f.write("// CLASS_CASE(word, 1 branch_imm | 2 branch | 4 uses_literal | 8 steppable hint, text)\n")
        for w, flags, text in classify(gen_class_words()):
            f.write("CLASS_CASE(%#010x, %d, %s)\n" % (w, flags, c_string(text)))


if __name__ == "__main__":
    main()
