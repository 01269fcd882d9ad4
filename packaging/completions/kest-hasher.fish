# fish completion for kest-hasher: the options of `kest-hasher --help` and of
# `kest-hasher check --help`.

set -l hashing 'not __fish_seen_subcommand_from check'
set -l checking '__fish_seen_subcommand_from check'

complete -c kest-hasher -f
complete -c kest-hasher -n __fish_use_subcommand -a check -d 'Check hash files: complete, correct, not overlapping'

complete -c kest-hasher -n $hashing -s h -l help -d 'Print the options, exit statuses and examples'
complete -c kest-hasher -n $hashing -s V -l version -d 'Print the version'
complete -c kest-hasher -n $hashing -s g -l gui -d 'Open the window'
complete -c kest-hasher -n $hashing -s d -l ddio -d 'Disable direct i/o'
complete -c kest-hasher -n $hashing -s l -l prio -d 'Run with low priority'
complete -c kest-hasher -n $hashing -s b -l bench -d 'Benchmark: hash, write nothing'
complete -c kest-hasher -n $hashing -s i -l id -r -d 'Numeric account ID'
complete -c kest-hasher -n $hashing -s s -l sn -r -d 'First nonce of the file'
complete -c kest-hasher -n $hashing -s A -l sna -r -d 'A series of files after the last one'
complete -c kest-hasher -n $hashing -s n -l n -r -d 'Nonces in the file (256 KiB each; 0 fills the disk)'
complete -c kest-hasher -n $hashing -s p -l path -r -a '(__fish_complete_directories)' -d 'Output directory'
complete -c kest-hasher -n $hashing -s m -l mem -r -a '0B 1GiB 2GiB 4GiB 8GiB 16GiB' -d 'Memory limit'
complete -c kest-hasher -n $hashing -l allow-overlap -d 'Make the file even when it overlaps another of this ID'
complete -c kest-hasher -n $hashing -s v -l verbose -d 'Also print how the threads wind down'
complete -c kest-hasher -n $hashing -l progress -x -a 'bars json none' -d 'How progress is shown'
complete -c kest-hasher -n $hashing -s c -l cpu -r -d 'CPU threads'
complete -c kest-hasher -n $hashing -l gpu -r -d 'OpenCL device: platform:device:cores (0: all)'
complete -c kest-hasher -n $hashing -s o -l opencl -d 'List the OpenCL platforms and devices'
complete -c kest-hasher -n $hashing -s z -l zcb -d 'Zero-copy buffers for integrated GPUs'

complete -c kest-hasher -n $checking -F
complete -c kest-hasher -n $checking -s h -l help -d 'Print the options of check'
complete -c kest-hasher -n $checking -l deep -d 'Recompute every nonce and compare every scoop'
complete -c kest-hasher -n $checking -l seed -r -d 'Seed of the sample, to repeat a check'
complete -c kest-hasher -n $checking -l json -d 'Print the report as one JSON document'
complete -c kest-hasher -n $checking -s d -l ddio -d 'Read through the page cache instead of with direct i/o'
