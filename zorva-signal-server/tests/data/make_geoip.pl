#!/usr/bin/perl
# Writes a tiny GeoIP2-City-shaped MaxMind DB for the tests:
#   perl make_geoip.pl OUT.mmdb [ipv4]
# 192.0.2.0/24 -> DE / Berlin; 198.51.100.0/24 -> FR without a city;
# 2001:db8::/32 -> JP / Tokyo (only in the IPv6 database).
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($out, $family) = @ARGV;
my $v4only = defined $family && $family eq 'ipv4';
my %types = (
  country => 'map', city => 'map', names => 'map',
  iso_code => 'utf8_string', en => 'utf8_string', de => 'utf8_string',
);
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => $v4only ? 4 : 6,
  record_size => 24,
  database_type => 'GeoIP2-City',
  languages => ['en'],
  description => { en => 'zorva test database' },
  map_key_type_callback => sub { $types{ $_[0] } },
  alias_ipv6_to_ipv4 => $v4only ? 0 : 1,
  remove_reserved_networks => 0,
);
$tree->insert_network('192.0.2.0/24',
  { country => { iso_code => 'DE' }, city => { names => { en => 'Berlin', de => 'Berlin' } } });
$tree->insert_network('198.51.100.0/24',
  { country => { iso_code => 'FR' }, city => { names => { de => 'Paris' } } });
$tree->insert_network('2001:db8::/32',
  { country => { iso_code => 'JP' }, city => { names => { en => 'Tokyo' } } }) unless $v4only;
open my $fh, '>:raw', $out or die "cannot write $out: $!";
$tree->write_tree($fh);
close $fh;
