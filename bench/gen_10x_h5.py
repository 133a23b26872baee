"""Writes a 10x .h5 file as Cell Ranger 3 lays it out, for the benchmark.

The matrix group holds data (int32), indices (int64), indptr (int64) and
shape, with the barcodes and features/{id,name,feature_type,genome}; data and
indices are gzip-compressed (level 4) in chunks of 80,000 entries, as Cell
Ranger writes them. Each cell has about NNZ non-zero entries at distinct
genes, with counts from 1 to 20, all drawn from a fixed seed.

Usage: gen_10x_h5.py OUT.h5 GENES CELLS NNZ
"""
import sys

import h5py
import numpy as np

out, genes, cells, nnz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(7)
per_cell = rng.integers(nnz // 2, nnz + nnz // 2 + 1, size=cells)
per_cell = np.minimum(per_cell, genes)
indptr = np.zeros(cells + 1, dtype=np.int64)
np.cumsum(per_cell, out=indptr[1:])
total = int(indptr[-1])
chunk = 80000
with h5py.File(out, "w") as f:
    g = f.create_group("matrix")
    data = g.create_dataset("data", (total,), dtype=np.int32, chunks=(chunk,), compression="gzip",
                            compression_opts=4)
    indices = g.create_dataset("indices", (total,), dtype=np.int64, chunks=(chunk,), compression="gzip",
                               compression_opts=4)
    # Cells in batches: each cell's genes distinct and ascending.
    batch = 2000
    for first in range(0, cells, batch):
        last = min(cells, first + batch)
        idx = []
        for c in range(first, last):
            idx.append(np.sort(rng.choice(genes, int(per_cell[c]), replace=False)))
        idx = np.concatenate(idx)
        at, to = int(indptr[first]), int(indptr[last])
        indices[at:to] = idx
        data[at:to] = rng.integers(1, 21, size=to - at, dtype=np.int32)
    g["indptr"] = indptr
    g["shape"] = np.array([genes, cells], dtype=np.int32)
    g["barcodes"] = np.array(["CELL%07d-1" % c for c in range(cells)], dtype="S")
    feat = g.create_group("features")
    feat["id"] = np.array(["ENSG%011d" % k for k in range(genes)], dtype="S")
    feat["name"] = np.array(["GENE%d" % k for k in range(genes)], dtype="S")
    feat["feature_type"] = np.array([b"Gene Expression"] * genes, dtype="S")
    feat["genome"] = np.array([b"GRCh38"] * genes, dtype="S")
