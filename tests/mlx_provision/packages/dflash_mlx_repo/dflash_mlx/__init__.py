"""A stand-in dflash-mlx for the MLX set-up tests: installed from a local git repository, it only has to import."""
