"""Loads a 10x .h5 matrix with h5py into scipy (as scanpy.read_10x_h5 does),
then sums 100 bins of 10 random cells each in numpy, for the benchmark's
record beside colbin. Prints the sums, genes x bins, tab-separated.

Usage: h5py_bins.py FILE.h5
"""
import sys

import h5py
import numpy as np
import scipy.sparse as sp

with h5py.File(sys.argv[1], "r") as f:
    g = f["matrix"]
    genes, cells = (int(n) for n in g["shape"][:])
    m = sp.csc_matrix((g["data"][:], g["indices"][:], g["indptr"][:]), shape=(genes, cells))
    barcodes = g["barcodes"][:]
    ids = g["features/id"][:]
rng = np.random.default_rng(42)
bins = np.stack([rng.choice(cells, 10, replace=False) for _ in range(100)])
sums = np.column_stack([np.asarray(m[:, b].sum(axis=1)).ravel() for b in bins])
np.savetxt(sys.stdout, sums, fmt="%d", delimiter="\t")
