#pragma once
// The generic field operations of a curve context, which the Weierstrass
// point formulas use whatever the prime, and the limb-count fitting shared
// by the context and the points.
#include <ovrel/mpi-ec.h>

void ec_addm(MPI w, MPI u, MPI v, ec_context *ctx);
void ec_subm(MPI w, MPI u, MPI v, ec_context *ctx);
void ec_mulm(MPI w, MPI u, MPI v, ec_context *ctx);
void ec_pow2(MPI w, MPI b, ec_context *ctx);
void ec_mul2(MPI w, MPI u, ec_context *ctx);
// Gives a exactly n limbs (zeroing those above its value); a longer value
// is left as it is.
void ec_fit(MPI a, mpi_size_t n);
