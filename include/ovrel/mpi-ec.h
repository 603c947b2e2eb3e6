#pragma once
// Elliptic curves over a prime field GF(p) on multiprecision integers: the
// computation context of one curve with its field operations, and points in
// the Weierstrass (Jacobian), Montgomery (x-only) and twisted Edwards
// (projective) models. For signature and key-agreement code; a context and
// its points belong to one caller at a time.
#include <ovrel/mpi.h>

enum ec_model : int {
    EC_MODEL_WEIERSTRASS = 0, // y^2 = x^3 + a*x + b
    EC_MODEL_MONTGOMERY = 1,  // b*y^2 = x^3 + A*x^2 + x; a holds (A-2)/4, b holds 1/b
    EC_MODEL_EDWARDS = 2,     // a*x^2 + y^2 = 1 + b*x^2*y^2 (b is the curve's d)
};

enum ec_dialect : int {
    EC_DIALECT_STANDARD = 0,
    EC_DIALECT_ED25519 = 1, // a = -1: products by a become negations
};

// A point; z = 0 is the point at infinity. Montgomery points use x and z.
struct mpi_point {
    MPI x;
    MPI y;
    MPI z;
};
using MPI_POINT = mpi_point *;

struct ec_context;
using ec_field_op = void (*)(MPI w, MPI u, MPI v, ec_context *ctx);
using ec_field_op2 = void (*)(MPI w, MPI u, ec_context *ctx);

#define EC_SCRATCH_SLOTS 11

struct ec_context {
    ec_model model;
    ec_dialect dialect;
    int flags; // kept for the caller
    unsigned int nbits;

    MPI p; // the context's own copies of the curve constants
    MPI a;
    MPI b;
    mpi_point *G; // set and used by the caller; freed by mpi_ec_deinit
    MPI n;
    unsigned int h;
    mpi_point *Q;
    MPI d;
    const char *name;

    // Values computed once per context on first need.
    unsigned int a_minus3_valid : 1;
    unsigned int inverse_of_two_valid : 1;
    int a_minus3_flag;
    MPI inverse_of_two;
    barrett_context *barrett;
    MPI scratch[EC_SCRATCH_SLOTS];

    // Field operations: w = u + v, u - v, u * v, b^2, 2u modulo p; w may be
    // an operand.
    ec_field_op addm;
    ec_field_op subm;
    ec_field_op mulm;
    ec_field_op2 pow2;
    ec_field_op2 mul2;
};

void mpi_ec_init(ec_context *ctx, ec_model model, ec_dialect dialect, int flags, MPI p, MPI a,
                 MPI b);
void mpi_ec_deinit(ec_context *ctx);
void ec_mod(MPI w, ec_context *ctx);
void ec_invm(MPI x, MPI a, ec_context *ctx);

// Points.
[[nodiscard]] MPI_POINT mpi_point_new(unsigned int nbits);
void mpi_point_init(MPI_POINT p);
void mpi_point_free_parts(MPI_POINT p);
void mpi_point_release(MPI_POINT p);
void point_set(MPI_POINT d, MPI_POINT s);
void point_resize(MPI_POINT p, ec_context *ctx);
void point_swap_cond(MPI_POINT d, MPI_POINT s, unsigned long swap, ec_context *ctx);

[[nodiscard]] int mpi_ec_get_affine(MPI x, MPI y, MPI_POINT point, ec_context *ctx);
void mpi_ec_dup_point(MPI_POINT result, MPI_POINT point, ec_context *ctx);
void mpi_ec_add_points(MPI_POINT result, MPI_POINT p1, MPI_POINT p2, ec_context *ctx);
void mpi_ec_mul_point(MPI_POINT result, MPI scalar, MPI_POINT point, ec_context *ctx);
int mpi_ec_curve_point(MPI_POINT point, ec_context *ctx);
