from inventory import Inventory, restock


def place_order(inventory, name, count):
    if inventory.items.get(name, 0) < count:
        restock(inventory, [name])
    return inventory.remove(name, count)


def main():
    inv = Inventory()
    inv.add("apple", 3)
    place_order(inv, "apple", 5)
    place_order(inv, "pear", 1)


if __name__ == "__main__":
    main()
