#!/bin/sh
# A fleet of 1000 gateways as 4 shards on a Slurm cluster: one array task per shard, the task id
# (SLURM_ARRAY_TASK_ID, 0 to 3) is the shard it runs. The broker is the site's own (--broker).
#SBATCH --job-name=gateway-fleet
#SBATCH --array=0-3
#SBATCH --cpus-per-task=2
#SBATCH --mem=1G
exec gateway-sim --fleet 1000 --shard "${SLURM_ARRAY_TASK_ID}/4" --ramp 20 --progress 10 \
    --broker "${BROKER:-mqtt-broker:1883}" --json "fleet-${SLURM_ARRAY_TASK_ID}.json"
